#version 120
uniform mat4 projectionMat;
uniform mat4 modelViewMat;
attribute vec3 position;
attribute vec2 texCoord;
attribute vec3 color;
varying vec2 cursorCoord;
varying vec3 cursorColor;

void main() {
    cursorCoord = texCoord;
    cursorColor = color;
    gl_Position = projectionMat * modelViewMat * vec4(position, 1.0);
}
