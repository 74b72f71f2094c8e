#version 120
// lightOpacity blends from the bare texture (0) to full sun and lightmap (1).
uniform sampler2D diffuse;
uniform sampler2D lightmap;
uniform float lightOpacity;
varying vec2 diffuseCoord;
varying vec2 lightmapCoord;
varying vec3 light;

void main() {
    vec4 texel = texture2D(diffuse, diffuseCoord);
    vec3 lit = light * texture2D(lightmap, lightmapCoord).rgb;
    gl_FragColor = vec4(texel.rgb * mix(vec3(1.0), lit, lightOpacity), texel.a);
}
