#version 120
// The surface rises and falls by waveHeight as tick advances; the wave runs
// diagonally across the cells.
uniform mat4 projectionMat;
uniform mat4 modelViewMat;
uniform mat3 normalMat;
uniform vec3 lightDirection;
uniform float waveHeight;
uniform float tick;
attribute vec3 position;
attribute vec3 normal;
attribute vec2 texCoord;
varying vec2 waterCoord;
varying float shade;

void main() {
    vec3 p = position;
    p.y += sin(tick + (p.x + p.z) * 0.5) * waveHeight;
    vec3 n = normalize(normalMat * normal);
    shade = 0.75 + 0.25 * max(dot(n, normalize(lightDirection)), 0.0);
    waterCoord = texCoord;
    gl_Position = projectionMat * modelViewMat * vec4(p, 1.0);
}
