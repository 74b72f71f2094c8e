#version 120
// The grid texture's alpha outlines the cell; the colour tints it.
uniform sampler2D tex;
varying vec2 cursorCoord;
varying vec3 cursorColor;

void main() {
    vec4 texel = texture2D(tex, cursorCoord);
    gl_FragColor = vec4(texel.rgb * cursorColor, texel.a);
}
