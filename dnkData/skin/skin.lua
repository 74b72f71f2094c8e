-- User-interface skin: colours and fonts of the interface, handed to the
-- client in one registration table.
uiSkin.register({
  name = "default",
  font = "dnkData/font/system_14pt.fnt",
  fontBold = "dnkData/font/system_14pt_bold.fnt",
  textColour = {255, 255, 255, 255},
  shadowColour = {0, 0, 0, 160},
})
