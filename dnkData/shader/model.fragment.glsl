#version 120
// The world's light tints the texture in proportion to lightOpacity.
uniform sampler2D tex;
uniform vec3 lightAmbient;
uniform vec3 lightDiffuse;
uniform float lightOpacity;

varying vec2 vTexCoord;
varying float vDiffuse;

void main() {
    vec4 colour = texture2D(tex, vTexCoord);
    vec3 light = min(lightAmbient + lightDiffuse * vDiffuse, vec3(1.0));
    gl_FragColor = vec4(colour.rgb * mix(vec3(1.0), light, lightOpacity), colour.a);
}
