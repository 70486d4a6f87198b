// The page API: window.__ZAVIK__ with one namespace per built-in module.
// Every function sends one module call, {__zavikModule, message: {cmd, ...}},
// through the IPC function and resolves with the client's answer.
var __ZAVIK_IIFE__ = (function () {
  'use strict'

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

  // Replies and events call window['_' + id].
  function transformCallback(callback, once = false) {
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

  function invoke(cmd, args = {}) {
    return new Promise(function (resolve, reject) {
      const callback = transformCallback(function (result) {
        resolve(result)
        Reflect.deleteProperty(window, `_${error}`)
      }, true)
      const error = transformCallback(function (e) {
        reject(e)
        Reflect.deleteProperty(window, `_${callback}`)
      }, true)
      window.__ZAVIK_IPC__({ cmd, callback, error, ...args })
    })
  }

  function send(module, message) {
    return invoke('zavik', { __zavikModule: module, message: message })
  }

  // The core script defines the file URL form; it runs after this bundle.
  function convertFileSrc(filePath, protocol = 'asset') {
    return window.__ZAVIK__.convertFileSrc(filePath, protocol)
  }

  const zavik = { invoke, transformCallback, convertFileSrc }

  // --- event ---------------------------------------------------------------

  function unlisten(eventName, eventId) {
    return send('Event', { cmd: 'unlisten', event: eventName, eventId: eventId })
  }

  function listen(eventName, handler, options = {}) {
    return send('Event', {
      cmd: 'listen',
      event: eventName,
      windowLabel: options.target === undefined ? null : options.target,
      handler: transformCallback(handler)
    }).then((eventId) => () => unlisten(eventName, eventId))
  }

  function once(eventName, handler, options = {}) {
    return listen(eventName, (eventData) => {
      handler(eventData)
      unlisten(eventName, eventData.id).catch(() => {})
    }, options)
  }

  function emit(eventName, payload, options = {}) {
    return send('Event', {
      cmd: 'emit',
      event: eventName,
      windowLabel: options.target === undefined ? null : options.target,
      payload: payload === undefined ? null : payload
    })
  }

  const event = { listen, once, emit, unlisten }

  // --- window --------------------------------------------------------------

  class LogicalSize {
    constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height }
  }
  class PhysicalSize {
    constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height }
  }
  class LogicalPosition {
    constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y }
  }
  class PhysicalPosition {
    constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y }
  }

  function sizeOrPosition(value) {
    if (value === null || value === undefined) return null
    const data = 'width' in value ? { width: value.width, height: value.height } : { x: value.x, y: value.y }
    return { type: value.type, data: data }
  }

  function manage(label, type, payload) {
    const cmd = payload === undefined ? { type } : { type, payload }
    return send('Window', { cmd: 'manage', data: { label: label, cmd: cmd } })
  }

  // Operations that take nothing, then those that take one plain value.
  const plainOperations = [
    'scaleFactor', 'innerPosition', 'outerPosition', 'innerSize', 'outerSize', 'isFullscreen', 'isMinimized',
    'isMaximized', 'isFocused', 'isDecorated', 'isResizable', 'isMaximizable', 'isMinimizable', 'isClosable',
    'isVisible', 'title', 'currentMonitor', 'primaryMonitor', 'availableMonitors', 'theme', 'center', 'maximize',
    'unmaximize', 'toggleMaximize', 'minimize', 'unminimize', 'show', 'hide', 'close', 'setFocus', 'startDragging',
    'print'
  ]
  const valueOperations = [
    'setResizable', 'setMaximizable', 'setMinimizable', 'setClosable', 'setTitle', 'setDecorations',
    'setAlwaysOnTop', 'setContentProtected', 'setFullscreen', 'setSkipTaskbar', 'setCursorGrab',
    'setCursorVisible', 'setCursorIcon', 'setIgnoreCursorEvents'
  ]
  const geometryOperations = ['setSize', 'setMinSize', 'setMaxSize', 'setPosition', 'setCursorPosition']

  class WebviewWindow {
    constructor(label, options = {}) {
      this.label = label
      // Settles with the creation's answer: null, or the reason it failed.
      this.created = Promise.resolve(null)
      if (!options.skip) {
        const config = Object.assign({}, options, { label: label })
        delete config.skip
        this.created = send('Window', { cmd: 'createWebview', data: { options: config } })
        // A page that never asks is not told of an unhandled rejection.
        this.created.catch(() => {})
      }
    }

    static getByLabel(label) {
      return getAll().find((w) => w.label === label) || null
    }

    listen(eventName, handler) {
      return listen(eventName, handler, { target: this.label })
    }

    once(eventName, handler) {
      return once(eventName, handler, { target: this.label })
    }

    emit(eventName, payload) {
      return emit(eventName, payload, { target: this.label })
    }

    requestUserAttention(requestType) {
      return manage(this.label, 'requestUserAttention', requestType ? { type: requestType } : null)
    }

    setIcon(icon) {
      return manage(this.label, 'setIcon', { icon: icon })
    }
  }

  for (const name of plainOperations) {
    WebviewWindow.prototype[name] = function () {
      return manage(this.label, name)
    }
  }
  for (const name of valueOperations) {
    WebviewWindow.prototype[name] = function (value) {
      return manage(this.label, name, value)
    }
  }
  for (const name of geometryOperations) {
    WebviewWindow.prototype[name] = function (value) {
      return manage(this.label, name, sizeOrPosition(value))
    }
  }

  function getAll() {
    return window.__ZAVIK_METADATA__.__windows.map((w) => new WebviewWindow(w.label, { skip: true }))
  }

  function getCurrent() {
    return new WebviewWindow(window.__ZAVIK_METADATA__.__currentWindow.label, { skip: true })
  }

  const windowNamespace = {
    WebviewWindow, LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition, getAll, getCurrent,
    get appWindow() { return getCurrent() }
  }

  // --- fs and path ---------------------------------------------------------

  const BaseDirectory = {
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Desktop: 6, Document: 7, Download: 8, Executable: 9,
    Font: 10, Home: 11, Picture: 12, Public: 13, Runtime: 14, Template: 15, Video: 16, Resource: 17, App: 18,
    Log: 19, Temp: 20, AppConfig: 21, AppData: 22, AppLocalData: 23, AppCache: 24, AppLog: 25
  }

  function fsCall(cmd, fields) {
    return send('Fs', Object.assign({ cmd: cmd }, fields))
  }

  function writeTextFile(path, contents, options) {
    if (typeof options === 'object') Object.freeze(options)
    if (typeof path === 'object') Object.freeze(path)
    const file = typeof path === 'object' ? path : { path: path, contents: contents }
    const opts = typeof path === 'object' ? contents : options
    const bytes = Array.from(new TextEncoder().encode(file.contents === undefined ? '' : file.contents))
    return fsCall('writeFile', { path: file.path, contents: bytes, options: opts })
  }

  function writeBinaryFile(path, contents, options) {
    if (typeof options === 'object') Object.freeze(options)
    if (typeof path === 'object') Object.freeze(path)
    let file = { path: path, contents: contents }
    let opts = options
    if (typeof path === 'object') {
      file = path
      opts = contents
    } else if (contents && typeof contents === 'object' && 'dir' in contents) {
      file = { path: path, contents: [] }
      opts = contents
    }
    const data = file.contents instanceof ArrayBuffer ? new Uint8Array(file.contents) : file.contents || []
    return fsCall('writeFile', { path: file.path, contents: Array.from(data), options: opts })
  }

  const fs = {
    BaseDirectory,
    Dir: BaseDirectory,
    readBinaryFile: (path, options = {}) => fsCall('readFile', { path, options }).then((a) => Uint8Array.from(a)),
    readTextFile: (path, options = {}) => fsCall('readTextFile', { path, options }),
    writeTextFile,
    writeFile: writeTextFile,
    writeBinaryFile,
    readDir: (path, options = {}) => fsCall('readDir', { path, options }),
    copyFile: (source, destination, options = {}) => fsCall('copyFile', { source, destination, options }),
    createDir: (path, options = {}) => fsCall('createDir', { path, options }),
    removeDir: (path, options = {}) => fsCall('removeDir', { path, options }),
    removeFile: (path, options = {}) => fsCall('removeFile', { path, options }),
    renameFile: (oldPath, newPath, options = {}) => fsCall('renameFile', { oldPath, newPath, options }),
    exists: (path, options = {}) => fsCall('exists', { path, options })
  }

  function resolvePath(path, directory) {
    return send('Path', { cmd: 'resolvePath', path: path, directory: directory })
  }

  const onWindows = navigator.appVersion.includes('Win')
  const path = {
    BaseDirectory,
    sep: onWindows ? '\\' : '/',
    delimiter: onWindows ? ';' : ':',
    resolvePath,
    resolveResource: (p) => resolvePath(p, BaseDirectory.Resource),
    resolve: (...paths) => send('Path', { cmd: 'resolve', paths }),
    join: (...paths) => send('Path', { cmd: 'join', paths }),
    normalize: (p) => send('Path', { cmd: 'normalize', path: p }),
    dirname: (p) => send('Path', { cmd: 'dirname', path: p }),
    extname: (p) => send('Path', { cmd: 'extname', path: p }),
    isAbsolute: (p) => send('Path', { cmd: 'isAbsolute', path: p }),
    basename: (p, ext) => send('Path', { cmd: 'basename', path: p, ext: ext }),
    appDir: () => resolvePath('', BaseDirectory.AppConfig),
    logDir: () => resolvePath('', BaseDirectory.AppLog)
  }
  const directoryFunctions = {
    appCacheDir: 'AppCache', appConfigDir: 'AppConfig', appDataDir: 'AppData', appLocalDataDir: 'AppLocalData',
    appLogDir: 'AppLog', audioDir: 'Audio', cacheDir: 'Cache', configDir: 'Config', dataDir: 'Data',
    desktopDir: 'Desktop', documentDir: 'Document', downloadDir: 'Download', executableDir: 'Executable',
    fontDir: 'Font', homeDir: 'Home', localDataDir: 'LocalData', pictureDir: 'Picture', publicDir: 'Public',
    resourceDir: 'Resource', runtimeDir: 'Runtime', templateDir: 'Template', videoDir: 'Video'
  }
  for (const [name, directory] of Object.entries(directoryFunctions)) {
    path[name] = () => resolvePath('', BaseDirectory[directory])
  }

  // --- dialog --------------------------------------------------------------

  function dialogOptions(options) {
    return typeof options === 'string' ? { title: options } : options || {}
  }

  function askLike(cmd, yes, no) {
    return function (message, options) {
      const opts = dialogOptions(options)
      return send('Dialog', {
        cmd: cmd,
        message: String(message),
        title: opts.title,
        type: opts.type,
        buttonLabels: [opts.okLabel || yes, opts.cancelLabel || no]
      })
    }
  }

  const dialog = {
    open: (options) => send('Dialog', { cmd: 'openDialog', options: options || {} }),
    save: (options) => send('Dialog', { cmd: 'saveDialog', options: options || {} }),
    message: (message, options) => {
      const opts = dialogOptions(options)
      return send('Dialog', {
        cmd: 'messageDialog',
        message: String(message),
        title: opts.title,
        type: opts.type,
        buttonLabel: opts.okLabel
      })
    },
    ask: askLike('askDialog', 'Yes', 'No'),
    confirm: askLike('confirmDialog', 'Ok', 'Cancel')
  }

  // --- shell, http, notification --------------------------------------------

  const shell = {
    open: (target, openWith) => send('Shell', { cmd: 'open', path: target, with: openWith }),
    execute: (program, args, onEvent, options = {}) =>
      send('Shell', { cmd: 'execute', program, args, onEventFn: transformCallback(onEvent), options }),
    executeAndReturn: (program, args, options = {}) => send('Shell', { cmd: 'executeAndReturn', program, args, options }),
    stdinWrite: (pid, buffer) => send('Shell', { cmd: 'stdinWrite', pid, buffer }),
    killChild: (pid) => send('Shell', { cmd: 'killChild', pid })
  }

  const ResponseType = { JSON: 1, Text: 2, Binary: 3 }

  function byteArray(value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value))
    if (ArrayBuffer.isView(value)) return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength))
    return Array.from(value)
  }

  // One form field as the client reads it: a text, a file by path, or a file
  // by bytes. Bare byte arrays are sent as a file given by those bytes.
  async function formPart(value) {
    if (typeof value === 'string') return value
    if (value instanceof ArrayBuffer || ArrayBuffer.isView(value) || Array.isArray(value)) {
      return { file: byteArray(value) }
    }
    if (typeof Blob !== 'undefined' && value instanceof Blob) {
      const part = { file: byteArray(await value.arrayBuffer()), mime: value.type || undefined }
      if (value.name) part.fileName = value.name
      return part
    }
    if (typeof value.file === 'string') return { file: value.file, mime: value.mime, fileName: value.fileName }
    return { file: byteArray(value.file), mime: value.mime, fileName: value.fileName }
  }

  async function formPayload(data) {
    const entries = typeof FormData !== 'undefined' && data instanceof FormData ? Array.from(data.entries()) : Object.entries(data)
    const payload = {}
    for (const [name, value] of entries) {
      if (value === null || value === undefined) continue
      payload[name] = await formPart(value)
    }
    return payload
  }

  const Body = {
    form: async (data) => ({ type: 'Form', payload: await formPayload(data) }),
    json: (data) => ({ type: 'Json', payload: data }),
    text: (value) => ({ type: 'Text', payload: value }),
    bytes: (bytes) => ({ type: 'Bytes', payload: byteArray(bytes) })
  }

  // A JSON answer is asked for as text and parsed here.
  async function httpRequest(client, options) {
    const request = { ...options }
    if (request.body !== undefined && request.body !== null) request.body = await request.body
    const wantsJson = request.responseType === undefined || request.responseType === null ||
      request.responseType === ResponseType.JSON
    if (wantsJson) request.responseType = ResponseType.Text
    const response = await send('Http', { cmd: 'httpRequest', client: client, options: request })
    if (wantsJson) {
      try {
        response.data = JSON.parse(response.data)
      } catch (e) {
        throw new Error(`Failed to parse response \`${response.data}\` as JSON: ${e}`)
      }
    }
    return response
  }

  const http = {
    ResponseType,
    Body,
    createClient: (options) => send('Http', { cmd: 'createClient', options: options }),
    dropClient: (client) => send('Http', { cmd: 'dropClient', client: client }),
    httpRequest
  }

  const notification = {
    sendNotification: (options) =>
      send('Notification', { cmd: 'notification', options: typeof options === 'string' ? { title: options } : options }),
    requestPermission: () => send('Notification', { cmd: 'requestNotificationPermission' }),
    isPermissionGranted: () => send('Notification', { cmd: 'isNotificationPermissionGranted' })
  }

  // --- app, os, process, clipboard, globalShortcut ---------------------------

  const app = {
    getVersion: () => send('App', { cmd: 'getAppVersion' }),
    getName: () => send('App', { cmd: 'getAppName' }),
    getZavikVersion: () => send('App', { cmd: 'getZavikVersion' }),
    show: () => send('App', { cmd: 'show' }),
    hide: () => send('App', { cmd: 'hide' })
  }

  const os = {
    platform: () => send('Os', { cmd: 'platform' }),
    version: () => send('Os', { cmd: 'version' }),
    type: () => send('Os', { cmd: 'osType' }),
    arch: () => send('Os', { cmd: 'arch' }),
    tempdir: () => send('Os', { cmd: 'tempdir' }),
    locale: () => send('Os', { cmd: 'locale' })
  }

  const process = {
    exit: (exitCode = 0) => send('Process', { cmd: 'exit', exitCode: exitCode }),
    relaunch: () => send('Process', { cmd: 'relaunch' })
  }

  const clipboard = {
    writeText: (text) => send('Clipboard', { cmd: 'writeText', data: text }),
    readText: () => send('Clipboard', { cmd: 'readText' })
  }

  const globalShortcut = {
    register: (shortcut, handler) => send('GlobalShortcut', { cmd: 'register', shortcut, handler: transformCallback(handler) }),
    registerAll: (shortcuts, handler) =>
      send('GlobalShortcut', { cmd: 'registerAll', shortcuts, handler: transformCallback(handler) }),
    unregister: (shortcut) => send('GlobalShortcut', { cmd: 'unregister', shortcut }),
    unregisterAll: () => send('GlobalShortcut', { cmd: 'unregisterAll' }),
    isRegistered: (shortcut) => send('GlobalShortcut', { cmd: 'isRegistered', shortcut })
  }

  // --- cli, updater -----------------------------------------------------------

  // No command-line module is built in: the call gets the client's "not
  // enabled" answer, as a page of a program without one should.
  const cli = {
    getMatches: () => send('Cli', { cmd: 'cliMatches' })
  }

  // The updater speaks only through events. Each flow listens first, then
  // asks, and stops listening once it has its answer.
  function updaterFlow(request, settle) {
    return new Promise((resolve, reject) => {
      const stops = []
      let finished = false
      const finish = (outcome, value) => {
        if (finished) return
        finished = true
        for (const stop of stops) stop().catch(() => {})
        outcome(value)
      }
      settle({ resolve: (v) => finish(resolve, v), reject: (e) => finish(reject, e) }, (name, handler) =>
        listen(name, handler).then((stop) => {
          if (finished) stop().catch(() => {})
          else stops.push(stop)
        }))
        .then(() => emit(request))
        .catch((e) => finish(reject, e))
    })
  }

  const updater = {
    checkUpdate: () =>
      updaterFlow('zavik://update', (done, on) =>
        Promise.all([
          on('zavik://update-available', (e) => done.resolve({ shouldUpdate: true, manifest: e.payload })),
          on('zavik://update-status', (e) => {
            const status = e.payload || {}
            if (status.error !== null && status.error !== undefined) done.reject(status.error)
            else if (status.status === 'UPTODATE') done.resolve({ shouldUpdate: false, manifest: undefined })
          })
        ])),
    installUpdate: () =>
      updaterFlow('zavik://update-install', (done, on) =>
        on('zavik://update-status', (e) => {
          const status = e.payload || {}
          if (status.error !== null && status.error !== undefined) done.reject(status.error)
          else if (status.status === 'DONE') done.resolve()
        })),
    onUpdaterEvent: (handler) => listen('zavik://update-status', (e) => handler(e.payload))
  }

  return {
    app, cli, clipboard, dialog, event, fs, globalShortcut, http, invoke, notification, os, path, process, shell, zavik,
    updater, window: windowNamespace
  }
})()
window.__ZAVIK_IIFE__ = __ZAVIK_IIFE__
window.__ZAVIK__ = __ZAVIK_IIFE__
