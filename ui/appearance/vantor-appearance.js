// The appearance store that every window of the app shares. The page loads this file as a
// blocking script before its first paint, so no window ever flashes the wrong theme; the module
// bundle carries the same file and installs it only when this script did not run.
(function () {
  'use strict';
  if (typeof window === 'undefined' || window.__vantorAppearance) return;

  var KEY = 'vantor-appearance';
  var THEME_COLORS = { dark: '#191c1a', light: '#f8f5ee' };
  var root = document.documentElement;
  var listeners = [];
  var media = null;
  try {
    media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  } catch {
    media = null;
  }

  function isValid(value) {
    return value === 'system' || value === 'light' || value === 'dark';
  }
  // Storage may be disabled or full: a failed read counts as absent, a failed write is dropped
  // and the in-memory choice still holds for this window.
  function read(key) {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  }
  function write(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      /* keep the in-memory preference */
    }
  }

  var preference = 'system';
  var stored = read(KEY);
  if (isValid(stored)) {
    preference = stored;
  } else {
    var legacyKey = root.getAttribute('data-vantor-theme-legacy');
    var legacy = legacyKey ? read(legacyKey) : null;
    if (isValid(legacy)) {
      preference = legacy;
      write(KEY, legacy);
    }
  }

  function getTheme() {
    if (preference !== 'system') return preference;
    return media && media.matches ? 'dark' : 'light';
  }

  function apply() {
    var theme = getTheme();
    root.classList.toggle('dark', theme === 'dark');
    root.classList.toggle('light', theme === 'light');
    root.style.colorScheme = theme;
    var meta = document.querySelector('meta[name="theme-color"]');
    if (meta) meta.setAttribute('content', THEME_COLORS[theme]);
  }

  function notify() {
    var theme = getTheme();
    listeners.slice().forEach(function (listener) {
      try {
        listener(theme, preference);
      } catch {
        /* one failing subscriber must not stop the others */
      }
    });
  }

  function setPreference(value) {
    if (!isValid(value)) return;
    preference = value;
    write(KEY, value);
    apply();
    notify();
  }

  var store = {
    getPreference: function () {
      return preference;
    },
    getTheme: getTheme,
    setPreference: setPreference,
    apply: apply,
    subscribe: function (listener) {
      listeners.push(listener);
      return function () {
        var at = listeners.indexOf(listener);
        if (at >= 0) listeners.splice(at, 1);
      };
    },
    toggle: function () {
      setPreference(getTheme() === 'dark' ? 'light' : 'dark');
      return getTheme();
    }
  };

  function onSystemChange() {
    if (preference !== 'system') return;
    apply();
    notify();
  }
  if (media) {
    if (media.addEventListener) media.addEventListener('change', onSystemChange);
    else if (media.addListener) media.addListener(onSystemChange);
  }

  // Another window changed the choice (or cleared storage): follow it, so all windows show one.
  window.addEventListener('storage', function (event) {
    if (event.key !== KEY && event.key !== null) return;
    try {
      if (event.storageArea && event.storageArea !== window.localStorage) return;
    } catch {
      return;
    }
    // A cleared storage (no key) has no value: back to following the system.
    preference = isValid(event.newValue) ? event.newValue : 'system';
    apply();
    notify();
  });

  window.__vantorAppearance = store;
  apply();
})();
