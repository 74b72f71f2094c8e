#version 120
// The world's light tints the texture in proportion to lightOpacity, as on
// the ground (where the lightmap adds its brightness and colour).
uniform sampler2D tex;
uniform vec3 lightAmbient;
uniform vec3 lightDiffuse;
uniform float lightOpacity;

varying vec2 vTexCoord;
varying float vDiffuse;

void main() {
    vec4 colour = texture2D(tex, vTexCoord);
    vec3 light = clamp(lightAmbient + lightDiffuse * vDiffuse, 0.0, 1.0);
    gl_FragColor = vec4(mix(colour.rgb, colour.rgb * light, lightOpacity), colour.a);
}
