// The page's call function, reply callbacks, file URLs, and the browser
// features that the client serves natively (links, drag regions,
// notifications, alert and confirm).
;(function () {
  // An id that no callback in flight holds: one drawn twice would send an
  // answer to another call.
  function uid() {
    const draw = new Uint32Array(1)
    for (;;) {
      const id = window.crypto.getRandomValues(draw)[0]
      if (!(`_${id}` in window)) {
        return id
      }
    }
  }

  const osName = __TEMPLATE_os_name__
  const protocolScheme = __TEMPLATE_protocol_scheme__

  // Sub-frames have no bridge (see the IPC script), so nothing to call.
  if (window.location !== window.parent.location) {
    return
  }

  if (window.__ZAVIK__ === undefined) {
    Object.defineProperty(window, '__ZAVIK__', { value: {} })
  }

  window.__ZAVIK__.convertFileSrc = function convertFileSrc(filePath, protocol = 'asset') {
    const path = encodeURIComponent(filePath)
    // The Windows webview serves custom schemes under a secure host name;
    // the other webviews serve the scheme itself.
    return osName === 'windows'
      ? `${protocolScheme}://${protocol}.localhost/${path}`
      : `${protocol}://localhost/${path}`
  }

  window.__ZAVIK__.transformCallback = function transformCallback(callback, once) {
    const identifier = uid()
    const prop = `_${identifier}`
    Object.defineProperty(window, prop, {
      value: (result) => {
        if (once) {
          Reflect.deleteProperty(window, prop)
        }
        return callback && callback(result)
      },
      writable: false,
      configurable: true
    })
    return identifier
  }

  // Sends made before the IPC function exists wait here and go out in order.
  const ipcQueue = []
  let isWaitingForIpc = false

  function waitForIpc() {
    if ('__ZAVIK_IPC__' in window) {
      isWaitingForIpc = false
      const pending = ipcQueue.splice(0, ipcQueue.length)
      for (const send of pending) {
        send()
      }
    } else {
      setTimeout(waitForIpc, 50)
    }
  }

  Object.defineProperty(window, '__ZAVIK_INVOKE__', {
    value: function (cmd, args = {}) {
      return new Promise(function (resolve, reject) {
        const callback = window.__ZAVIK__.transformCallback(function (r) {
          resolve(r)
          delete window[`_${error}`]
        }, true)
        const error = window.__ZAVIK__.transformCallback(function (e) {
          reject(e)
          delete window[`_${callback}`]
        }, true)

        if (typeof cmd === 'string') {
          args.cmd = cmd
        } else if (typeof cmd === 'object') {
          args = cmd
        } else {
          return reject(new Error('Invalid argument type.'))
        }

        const send = () => {
          window.__ZAVIK_IPC__({ ...args, callback, error })
        }
        if (window.__ZAVIK_IPC__) {
          send()
        } else {
          ipcQueue.push(send)
          if (!isWaitingForIpc) {
            isWaitingForIpc = true
            setTimeout(waitForIpc, 50)
          }
        }
      })
    }
  })

  function invokeModule(module, message) {
    return window.__ZAVIK_INVOKE__('zavik', { __zavikModule: module, message: message })
  }

  // Links that would open a new browser window go to the system instead.
  function openLinks() {
    document.querySelector('body').addEventListener('click', function (e) {
      let target = e.target
      while (target != null) {
        if (target.matches('a')) {
          const base = document.querySelector('head base')
          if (
            target.href &&
            ['http://', 'https://', 'mailto:', 'tel:'].some((v) => target.href.startsWith(v)) &&
            (target.target === '_blank' || (!target.target && base !== null && base.target === '_blank'))
          ) {
            invokeModule('Shell', { cmd: 'open', path: target.href })
            e.preventDefault()
          }
          break
        }
        target = target.parentElement
      }
    })
  }

  if (document.readyState === 'complete' || document.readyState === 'interactive') {
    openLinks()
  } else {
    window.addEventListener('DOMContentLoaded', openLinks, true)
  }

  document.addEventListener('mousedown', (e) => {
    if (e.target.hasAttribute && e.target.hasAttribute('data-zavik-drag-region') && e.button === 0 && (e.detail === 1 || e.detail === 2)) {
      e.preventDefault()
      e.stopImmediatePropagation()
      invokeModule('Window', {
        cmd: 'manage',
        data: { cmd: { type: e.detail === 2 ? '__toggleMaximize' : 'startDragging' } }
      })
    }
  })

  let permissionValue = 'default'

  function setNotificationPermission(value) {
    permissionValue = value
  }

  function isPermissionGranted() {
    if (window.Notification.permission !== 'default') {
      return Promise.resolve(window.Notification.permission === 'granted')
    }
    return invokeModule('Notification', { cmd: 'isNotificationPermissionGranted' })
  }

  function requestPermission() {
    return invokeModule('Notification', { cmd: 'requestNotificationPermission' }).then(function (permission) {
      setNotificationPermission(permission)
      return permission
    })
  }

  function sendNotification(options) {
    if (typeof options === 'object') {
      Object.freeze(options)
    }
    return invokeModule('Notification', {
      cmd: 'notification',
      options: typeof options === 'string' ? { title: options } : options
    })
  }

  window.Notification = function (title, options) {
    const opts = options || {}
    sendNotification(Object.assign(opts, { title: title }))
  }
  window.Notification.requestPermission = requestPermission
  Object.defineProperty(window.Notification, 'permission', {
    enumerable: true,
    get: function () {
      return permissionValue
    },
    set: function () {
      throw new Error('Readonly property')
    }
  })

  isPermissionGranted().then(function (response) {
    if (response === null) {
      setNotificationPermission('default')
    } else {
      setNotificationPermission(response ? 'granted' : 'denied')
    }
  })

  window.alert = function (message) {
    invokeModule('Dialog', { cmd: 'messageDialog', message: String(message) })
  }
  window.confirm = function (message) {
    return invokeModule('Dialog', { cmd: 'confirmDialog', message: String(message) })
  }

  if (navigator.userAgent.includes('Mac')) {
    window.print = function () {
      return invokeModule('Window', { cmd: 'manage', data: { cmd: { type: 'print' } } })
    }
  }
})()
