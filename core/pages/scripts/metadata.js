Object.defineProperty(window, '__ZAVIK_METADATA__', {
  value: {
    __windows: __TEMPLATE_windows__.map(function (label) { return { label: label } }),
    __currentWindow: { label: __TEMPLATE_current_label__ }
  }
})
