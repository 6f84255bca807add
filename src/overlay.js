// The overlay page: follows one dictation at a time through the native side's events (recording,
// processing, notices, errors, hide requests), draws the level bars once per display frame, keeps
// the recording timer, and hides its own window after a fade. It only ever calls one command,
// `hide_overlay_window`, and emits no events.
(function () {
  'use strict';

  const LANGUAGE_KEY = 'kelo_ui_lang';
  const ACCENT = '#FE4200';
  const GREY = '#666666';
  const BAR_COUNT = 10;
  const REST_HEIGHT = 6.0;
  const REST_TOP = 11.6001;
  const BAR_CENTRE = 14.6;
  const MAX_HEIGHT = 16.0;
  const SILENCE = 0.00005;
  const SMOOTHING = 0.2;
  const PROCESSING_STILL_HEIGHT = 10.5;
  // The processing wave spreads from the middle of the ten bars, so its halves mirror each other:
  // spread from the fifth bar it left the tenth out of step, a stray dash at the right.
  const WAVE_MIDDLE = (BAR_COUNT - 1) / 2;
  const ERROR_HIDE_MS = 2500;
  const FADE_FAIL_SAFE_MS = 1200;
  const TIMER_MS = 500;

  const T = window.keloOverlayTexts;
  const sounds = window.keloOverlaySounds;

  const pill = document.getElementById('overlay-pill');
  const statusBox = document.getElementById('overlay-status');
  const statusText = document.getElementById('overlay-status-text');
  const badge = document.getElementById('overlay-context-badge');
  const badgeText = document.getElementById('overlay-context-text');
  const bars = Array.from(document.querySelectorAll('.sound-bar')).map((element) => ({
    element,
    current: REST_HEIGHT,
    target: REST_HEIGHT,
  }));

  let currentState = 'recording';
  let stateCycle = 0;
  let recordStart = null;
  let waveAngle = 0;
  let pendingErrorHide = null;
  let timerShown = true;
  // The recording an error covers ({start, badge}): an older dictation's error can come while a
  // newer one records, and that recording shows again once the error's time is up.
  let coveredRecording = null;

  function invoke(command, args) {
    const ipc = window.kelo;
    if (!ipc || typeof ipc.invoke !== 'function') return Promise.reject('IPC is unavailable');
    return ipc.invoke(command, args === undefined ? {} : args);
  }

  function listen(event, handler) {
    const ipc = window.kelo;
    if (!ipc || typeof ipc.listen !== 'function') return;
    ipc.listen(event, (message) => handler(message ? message.payload : undefined));
  }

  // A live query: the system preference may change while the page lives.
  const motionQuery = window.matchMedia('(prefers-reduced-motion: reduce)');
  function reducedMotion() {
    return motionQuery.matches;
  }

  // Without a compositor the desktop draws the window opaque (the shell then marks the page, and
  // unmarks it when a compositor starts): a fade could only be drawn through black, so the pill
  // shows and hides as with reduced motion, its window hidden at once.
  function fadesDrawn() {
    return !reducedMotion() && !document.documentElement.classList.contains('opaque-window');
  }

  // Read at every text, never cached: the settings window may change it between two states.
  function currentLanguage() {
    try {
      return window.localStorage.getItem(LANGUAGE_KEY) || 'ru';
    } catch (error) {
      return 'ru';
    }
  }

  // A cue that fails must never stop a state change or a hide.
  function play(cue) {
    try {
      if (sounds) sounds[cue]();
    } catch (error) {
      console.error('Overlay sound failed:', error);
    }
  }

  // ---- Status line ------------------------------------------------------------------------------

  function updateStatusVisibility() {
    statusBox.hidden = statusText.textContent.trim() === '' && badge.hidden;
  }

  // Always text, never markup: errors may quote what a provider answered.
  function setStatusText(text) {
    statusText.textContent = text;
    updateStatusVisibility();
  }

  function setErrorLook(on) {
    statusBox.classList.toggle('error', on);
  }

  function showBadge() {
    badgeText.textContent = T.pick(T.contextIndicatorTranslations, currentLanguage());
    badge.hidden = false;
    updateStatusVisibility();
  }

  function hideBadge() {
    badge.hidden = true;
    updateStatusVisibility();
  }

  function formatElapsed(ms) {
    const seconds = Math.max(0, Math.floor(ms / 1000));
    const rest = seconds % 60;
    return `${Math.floor(seconds / 60)}:${rest < 10 ? '0' : ''}${rest}`;
  }

  // ---- Bars -------------------------------------------------------------------------------------

  function drawBar(bar, height) {
    // A negative height would be an invalid attribute; zero draws nothing, as intended.
    const h = Math.max(0, height);
    bar.element.setAttribute('height', String(h));
    bar.element.setAttribute('y', String(BAR_CENTRE - h / 2));
  }

  function resetBars(colour) {
    for (const bar of bars) {
      bar.current = REST_HEIGHT;
      bar.target = REST_HEIGHT;
      bar.element.setAttribute('fill', colour);
      bar.element.setAttribute('height', String(REST_HEIGHT));
      bar.element.setAttribute('y', String(REST_TOP));
    }
  }

  function setBarColour(colour) {
    for (const bar of bars) bar.element.setAttribute('fill', colour);
  }

  function levelOf(payload) {
    const value = typeof payload === 'string' ? parseFloat(payload) : payload;
    return typeof value === 'number' && Number.isFinite(value) ? value : 0;
  }

  function onVolumeLevel(payload) {
    if (currentState !== 'recording') return;
    const level = levelOf(payload);
    const t = Date.now() * 0.007;
    bars.forEach((bar, i) => {
      let target = REST_HEIGHT;
      if (level > SILENCE) {
        const boosted = Math.sqrt(level);
        const wave =
          0.35 + 0.4 * Math.sin(t * (0.9 + 0.12 * i) + 1.6 * i) + 0.25 * Math.cos(0.65 * t - 0.95 * i);
        target = REST_HEIGHT + boosted * 32.0 * Math.max(0.05, wave);
        target = Math.min(MAX_HEIGHT, Math.max(REST_HEIGHT, target));
      }
      bar.target = target;
    });
  }

  function updateAnimation() {
    if (reducedMotion()) {
      if (currentState === 'recording') {
        for (const bar of bars) {
          bar.current = bar.target;
          drawBar(bar, bar.target);
        }
      } else if (currentState === 'processing') {
        for (const bar of bars) drawBar(bar, PROCESSING_STILL_HEIGHT);
      }
    } else if (currentState === 'processing') {
      bars.forEach((bar, i) => {
        drawBar(bar, 5 + 5.5 * Math.sin(waveAngle - 0.45 * Math.abs(i - WAVE_MIDDLE)));
      });
      waveAngle += 0.05;
    } else if (currentState === 'recording') {
      for (const bar of bars) {
        bar.current += (bar.target - bar.current) * SMOOTHING;
        drawBar(bar, bar.current);
      }
    }
    window.requestAnimationFrame(updateAnimation);
  }

  function updateTimer() {
    if (currentState !== 'recording' || recordStart === null) return;
    setStatusText(timerShown ? formatElapsed(Date.now() - recordStart) : '');
  }

  // ---- Hiding -----------------------------------------------------------------------------------

  // Lets the pill go and hides the window, unless a newer state came meanwhile: the state and its
  // cycle number tell two sessions apart where the state text alone would not. Without a fade the
  // window leaves the screen first and the pill goes once it has: on an opaque window a frame of
  // the emptied pill would show as a black one.
  function letGoOfPill(expectedState, expectedCycle) {
    if (fadesDrawn()) {
      pill.classList.remove('visible');
      hideOverlayAfterPillFade(expectedState, expectedCycle);
      return;
    }
    const letGo = () => {
      if (currentState === expectedState && stateCycle === expectedCycle) pill.classList.remove('visible');
    };
    hideBadge();
    invoke('hide_overlay_window').then(letGo, (error) => {
      console.error('hide_overlay_window failed:', error);
      letGo();
    });
  }

  // Hides the window once the pill has faded, unless a newer state came meanwhile.
  function hideOverlayAfterPillFade(expectedState, expectedCycle) {
    const guardHolds = () => currentState === expectedState && stateCycle === expectedCycle;
    const hide = () => {
      if (!guardHolds()) return;
      hideBadge();
      invoke('hide_overlay_window').catch((error) => console.error('hide_overlay_window failed:', error));
    };
    let failSafe = null;
    const onTransitionEnd = (event) => {
      if (event.target !== pill) return;
      pill.removeEventListener('transitionend', onTransitionEnd);
      clearTimeout(failSafe);
      hide();
    };
    failSafe = setTimeout(() => {
      pill.removeEventListener('transitionend', onTransitionEnd);
      if (!guardHolds()) return;
      pill.classList.remove('visible');
      hide();
    }, FADE_FAIL_SAFE_MS);
    pill.addEventListener('transitionend', onTransitionEnd);
  }

  // What an arriving error covers: the recording on show, or what the error before it covers.
  function recordingUnderError() {
    if (currentState.startsWith('error:')) return coveredRecording;
    if (currentState !== 'recording' || recordStart === null || !pill.classList.contains('visible')) return null;
    return { start: recordStart, badge: !badge.hidden };
  }

  // Back to the covered recording, without its start cue; its timer goes on from its own start.
  function showCoveredRecording() {
    const { start, badge: badgeShown } = coveredRecording;
    coveredRecording = null;
    currentState = 'recording';
    stateCycle += 1;
    recordStart = start;
    setErrorLook(false);
    resetBars(ACCENT);
    setStatusText(timerShown ? formatElapsed(Date.now() - start) : '');
    if (badgeShown) showBadge();
  }

  function cancelErrorHide() {
    if (pendingErrorHide !== null) {
      clearTimeout(pendingErrorHide);
      pendingErrorHide = null;
    }
  }

  // ---- Events -----------------------------------------------------------------------------------

  function onRecordingState(payload) {
    cancelErrorHide();
    const value = typeof payload === 'string' ? payload : String(payload);
    coveredRecording = value.startsWith('error:') ? recordingUnderError() : null;
    currentState = value;
    stateCycle += 1;
    const language = currentLanguage();

    if (value === 'recording') {
      recordStart = Date.now();
      setStatusText(timerShown ? '0:00' : '');
      setErrorLook(false);
      resetBars(ACCENT);
      pill.classList.add('visible');
      play('playThemeStart');
    } else if (value === 'processing') {
      waveAngle = 0;
      hideBadge();
      setStatusText(timerShown ? T.pick(T.processingTranslations, language) : '');
      setErrorLook(false);
    } else if (value.startsWith('notice:')) {
      hideBadge();
      const key = value.slice('notice:'.length);
      setStatusText(timerShown ? T.notice(key, language) : '');
      setErrorLook(false);
      setBarColour(ACCENT);
      pill.classList.add('visible');
    } else if (value.startsWith('error:')) {
      recordStart = null;
      hideBadge();
      setStatusText(T.translateError(value.slice(value.indexOf(':') + 1), language));
      setErrorLook(true);
      resetBars(GREY);
      pill.classList.add('visible');
      play('playThemeError');
      const cycle = stateCycle;
      pendingErrorHide = setTimeout(() => {
        pendingErrorHide = null;
        if (currentState !== value || stateCycle !== cycle) return;
        if (coveredRecording !== null) {
          showCoveredRecording();
          return;
        }
        letGoOfPill(value, cycle);
      }, ERROR_HIDE_MS);
    }
  }

  function onHideRequested(payload) {
    const status =
      payload && typeof payload === 'object' && payload.status !== undefined && payload.status !== null
        ? payload.status
        : 'success';
    hideBadge();
    coveredRecording = null; // that recording has ended
    play(status === 'success' ? 'playThemeSuccess' : 'playThemeError');
    letGoOfPill(currentState, stateCycle);
  }

  function onSelectionContext(payload) {
    if (payload === true) showBadge();
    else hideBadge();
    if (coveredRecording !== null) coveredRecording.badge = payload === true;
  }

  // `applyActiveThemeSettings`: the four preference fields of an "overlay-preferences" event or of
  // a settings answer.
  function applyActiveThemeSettings(preferences) {
    if (!preferences || typeof preferences !== 'object' || Array.isArray(preferences)) return;
    const soundsEnabled = preferences.overlay_sounds !== false;
    const theme =
      typeof preferences.overlay_sound_theme === 'string' && preferences.overlay_sound_theme !== ''
        ? preferences.overlay_sound_theme
        : 'zen';
    const volume =
      typeof preferences.overlay_sound_volume === 'number' && Number.isFinite(preferences.overlay_sound_volume)
        ? preferences.overlay_sound_volume
        : 0.8;
    timerShown = preferences.overlay_show_timer !== false;
    if (!timerShown && !currentState.startsWith('error')) setStatusText('');
    if (sounds) sounds.setPreferences(soundsEnabled, theme, volume);
  }

  // The shell has the window's page draw once off the screen at start-up (the shape reporter then
  // sends "kelo-prepare"): the audio output is built then, and the status line is drawn with the
  // texts a session shows first, so the first show neither builds audio nor loads a font.
  window.addEventListener('kelo-prepare', () => {
    if (sounds) sounds.prepare();
    if (pill.classList.contains('visible') || !statusBox.hidden) return;
    const cycle = stateCycle;
    setStatusText(`0:00 ${T.pick(T.processingTranslations, currentLanguage())}`);
    window.requestAnimationFrame(() =>
      window.requestAnimationFrame(() => {
        if (stateCycle === cycle && !pill.classList.contains('visible')) setStatusText('');
      }),
    );
  });

  listen('recording-state', onRecordingState);
  listen('volume-level', onVolumeLevel);
  listen('hide-overlay-requested', onHideRequested);
  listen('selection-context-active', onSelectionContext);
  listen('overlay-preferences', applyActiveThemeSettings);

  // The overlay window holds no grant for it, so this is refused and the preferences arrive with
  // "overlay-preferences" before every recording; kept so a granted answer would apply at once.
  invoke('get_settings').then(applyActiveThemeSettings, (error) =>
    console.error('Overlay failed to load settings:', error),
  );

  setInterval(updateTimer, TIMER_MS);
  window.requestAnimationFrame(updateAnimation);
})();
