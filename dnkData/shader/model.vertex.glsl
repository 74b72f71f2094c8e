#version 120
// Model meshes: combinedModelMatrix places the mesh in the scene, the camera
// supplies modelViewMat and its normal matrix; lighting is per vertex.
attribute vec3 position;
attribute vec3 normal;
attribute vec2 texCoord;

uniform mat4 modelViewMat;
uniform mat4 projectionMat;
uniform mat4 combinedModelMatrix;
uniform mat3 normalMat;
uniform vec3 lightDirection;

varying vec2 vTexCoord;
varying float vDiffuse;

void main() {
    vec4 scenePosition = combinedModelMatrix * vec4(position, 1.0);
    gl_Position = projectionMat * modelViewMat * scenePosition;
    vec3 sceneNormal = mat3(combinedModelMatrix) * normal;
    vec3 eyeNormal = normalize(normalMat * sceneNormal);
    vec3 eyeLight = normalize(normalMat * lightDirection);
    vDiffuse = max(dot(eyeNormal, eyeLight), 0.0);
    vTexCoord = texCoord;
}
