#version 120
// Each altitude cell carries its own code as its colour.
uniform mat4 projectionMat;
uniform mat4 modelViewMat;
attribute vec3 position;
attribute vec3 color;
varying vec3 cellColor;

void main() {
    cellColor = color;
    gl_Position = projectionMat * modelViewMat * vec4(position, 1.0);
}
