#version 120
// The lightmap's brightness (its alpha) scales the sunlit texture and its
// colour adds to it; lightOpacity blends from the bare texture (0) to the
// full lighting (1).
uniform sampler2D diffuse;
uniform sampler2D lightmap;
uniform float lightOpacity;
varying vec2 diffuseCoord;
varying vec2 lightmapCoord;
varying vec3 light;

void main() {
    vec4 texel = texture2D(diffuse, diffuseCoord);
    vec4 lightmapTexel = texture2D(lightmap, lightmapCoord);
    vec3 lit = texel.rgb * light * lightmapTexel.a + lightmapTexel.rgb;
    gl_FragColor = vec4(mix(texel.rgb, lit, lightOpacity), texel.a);
}
