-- User-interface skin: colours and fonts of the interface in one
-- registration table. The client only lists the table's entries in its log
-- (key and value types); it does not use them yet.
uiSkin.register({
  name = "default",
  font = "dnkData/font/system_14pt.fnt",
  fontBold = "dnkData/font/system_14pt_bold.fnt",
  textColour = {255, 255, 255, 255},
  shadowColour = {0, 0, 0, 160},
})
