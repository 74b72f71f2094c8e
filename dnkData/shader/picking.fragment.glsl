#version 120
// The colour is the cell's code: it must reach the pixel unchanged.
varying vec3 cellColor;

void main() {
    gl_FragColor = vec4(cellColor, 1.0);
}
