// The bridge pattern of this program, deep-frozen so that a page cannot
// switch the IPC script to another path.
;(function () {
  function __zavikDeepFreeze(object) {
    const props = Object.getOwnPropertyNames(object)
    for (const prop of props) {
      if (typeof object[prop] === 'object') {
        __zavikDeepFreeze(object[prop])
      }
    }
    return Object.freeze(object)
  }

  Object.defineProperty(window, '__ZAVIK_PATTERN__', {
    value: __zavikDeepFreeze(__TEMPLATE_pattern__)
  })
})()
