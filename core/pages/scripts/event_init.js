// Runs the page listeners of one event, newest first. The core calls it
// with {event, windowLabel, payload}.
;(function () {
  const listenersName = __TEMPLATE_listeners_object_name__
  Object.defineProperty(window, __TEMPLATE_emit_function_name__, {
    value: function (eventData) {
      const table = window[listenersName]
      const entry = table ? table[eventData.event] : undefined
      const listeners = Array.isArray(entry) ? entry : []
      for (let i = listeners.length - 1; i >= 0; i--) {
        const listener = listeners[i]
        if (listener.windowLabel === null || eventData.windowLabel === null || listener.windowLabel === eventData.windowLabel) {
          eventData.id = listener.id
          listener.handler(eventData)
        }
      }
    }
  })
})()
