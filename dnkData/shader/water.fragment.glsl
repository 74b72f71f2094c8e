#version 120
uniform sampler2D diffuse;
varying vec2 waterCoord;
varying float shade;

void main() {
    vec4 texel = texture2D(diffuse, waterCoord);
    gl_FragColor = vec4(texel.rgb * shade, 0.6);
}
