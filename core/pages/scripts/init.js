// Everything a page gets besides the post-message and metadata scripts, in
// the order in which the pieces depend on each other.
;(function () {
  __RAW_freeze_prototype__
  ;(function () {
    __RAW_hotkeys__
  })()
  __RAW_pattern_script__
  __RAW_ipc_script__
  ;(function () {
    __RAW_bundle_script__
  })()
  __RAW_listen_function__
  __RAW_core_script__
  __RAW_event_initialization_script__
  if (window.__ZAVIK_INVOKE__ !== undefined) window.__ZAVIK_INVOKE__('__initialized', { url: window.location.href })
})()
