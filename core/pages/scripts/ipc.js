// Adds the invoke key and the call's number to every outgoing message. The
// key lives only in this closure, so the global function's source text does
// not show it.
;(function () {
  // Sub-frames get no bridge, on every OS: their content may come from
  // anywhere, and the key must not reach it.
  if (window.location !== window.parent.location) {
    return
  }

  const pattern = window.__ZAVIK_PATTERN__.pattern
  const __ZAVIK_INVOKE_KEY__ = __TEMPLATE_invoke_key__
  // The longest message the client reads, in UTF-8 bytes: one past it is
  // refused here, before its text is posted.
  const most = __TEMPLATE_message_most__

  // Calls are numbered on from a random start below 2^52, so that an earlier
  // document's numbers name none of this one's calls. The client answers a
  // run of calls refused for room by their numbers, through the error
  // function each call was sent with.
  const draw = new Uint32Array(2)
  window.crypto.getRandomValues(draw)
  let next = (draw[0] % 0x100000) * 0x100000000 + draw[1]
  const sent = new Map()
  // The calls whose error function is gone are answered: they leave the
  // table once it has doubled, so that each call costs a fixed few steps.
  let prune = 1024
  function remember(number, error) {
    sent.set(number, error)
    if (sent.size < prune) return
    for (const [n, e] of sent) {
      if (!(`_${e}` in window)) sent.delete(n)
    }
    prune = Math.max(1024, 2 * sent.size)
  }
  function fail(error, text) {
    const fn = window[`_${error}`]
    if (typeof fn !== 'function') return
    try {
      fn(text)
    } catch (e) {
      console.error(e)
    }
  }
  function answer(number, text) {
    const error = sent.get(number)
    if (error === undefined) return
    sent.delete(number)
    fail(error, text)
  }

  Object.defineProperty(window, '__ZAVIK_IPC__', {
    value: Object.freeze((message) => {
      message.__ZAVIK_INVOKE_KEY__ = __ZAVIK_INVOKE_KEY__
      const number = next++
      message.__ZAVIK_CALL__ = number
      if (pattern === 'brownfield') {
        const refused = window.__ZAVIK_POST_MESSAGE__(message, most)
        if (typeof refused === 'string') {
          fail(message.error, refused)
          return
        }
        remember(number, message.error)
      }
    })
  })

  // ranges: [[first, last, text], ...] of refused call numbers.
  Object.defineProperty(window, '__ZAVIK_REFUSED__', {
    value: Object.freeze((ranges) => {
      if (!Array.isArray(ranges)) return
      let size = 0
      for (const range of ranges) size += range[1] - range[0] + 1
      if (size <= sent.size) {
        for (const [first, last, text] of ranges) {
          for (let n = first; n <= last; n++) answer(n, text)
        }
        return
      }
      // More numbers than calls in flight: each call looks for its range.
      const sorted = ranges.slice().sort((a, b) => a[0] - b[0])
      for (const n of Array.from(sent.keys())) {
        let lo = 0
        let hi = sorted.length
        while (lo < hi) {
          const mid = (lo + hi) >> 1
          if (sorted[mid][0] <= n) lo = mid + 1
          else hi = mid
        }
        if (lo > 0 && n <= sorted[lo - 1][1]) answer(n, sorted[lo - 1][2])
      }
    })
  })
})()
