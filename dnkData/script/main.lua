-- Game logic: loads the start map and shows it through an orbit camera.
-- The scene and camera handles live in globals: a handle that nothing holds
-- is collected, and with it the camera or the scene goes away.

local startMap = "prontera"
local startX, startY = 150, 150 -- altitude cells; the camera takes them as given, so keep them on the map

activeScene = nil
activeCamera = nil

local function onMapReady(name, handle)
  if handle == INVALID_HANDLE_VALUE then
    log.putErr("map '" .. name .. "' could not be loaded")
    return
  end
  activeScene = handle
  activeCamera = camera.create(handle, startX, startY)
  scene.setActive(activeScene, activeCamera)
  log.putLog("map '" .. name .. "' is active")
end

function dnkInit()
  log.putLog("requesting map '" .. startMap .. "'")
  scene.request(startMap, onMapReady)
end

function dnkFinal()
  scene.setActive(nil, nil)
  activeCamera = nil
  activeScene = nil
end
