// Adds the invoke key to every outgoing message. The key lives only in this
// closure, so the global function's source text does not show it.
;(function () {
  // Sub-frames get no bridge, on every OS: their content may come from
  // anywhere, and the key must not reach it.
  if (window.location !== window.parent.location) {
    return
  }

  const pattern = window.__ZAVIK_PATTERN__.pattern
  const __ZAVIK_INVOKE_KEY__ = __TEMPLATE_invoke_key__

  Object.defineProperty(window, '__ZAVIK_IPC__', {
    value: Object.freeze((message) => {
      message.__ZAVIK_INVOKE_KEY__ = __ZAVIK_INVOKE_KEY__
      if (pattern === 'brownfield') {
        window.__ZAVIK_POST_MESSAGE__(message)
      }
    })
  })
})()
