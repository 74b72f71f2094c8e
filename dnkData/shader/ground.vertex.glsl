#version 120
// Sunlight as the model program computes it: normal and light direction
// both taken into eye space.
uniform mat4 projectionMat;
uniform mat4 modelViewMat;
uniform mat3 normalMat;
uniform vec3 lightAmbient;
uniform vec3 lightDiffuse;
uniform vec3 lightDirection;
attribute vec3 position;
attribute vec3 normal;
attribute vec2 texCoord;
attribute vec2 texCoord2;
varying vec2 diffuseCoord;
varying vec2 lightmapCoord;
varying vec3 light;

void main() {
    vec3 eyeNormal = normalize(normalMat * normal);
    vec3 eyeLight = normalize(normalMat * lightDirection);
    float lambert = max(dot(eyeNormal, eyeLight), 0.0);
    light = clamp(lightAmbient + lightDiffuse * lambert, 0.0, 1.0);
    diffuseCoord = texCoord;
    lightmapCoord = texCoord2;
    gl_Position = projectionMat * modelViewMat * vec4(position, 1.0);
}
