import { OPEN_FILTERS, TOAST_MS } from './constants.js';
import { errorText } from './host.js';
import { displayPath, lastPathComponent, sumMb } from './format.js';

const RESULT_KEYS = [
  'outPath',
  'suggestedName',
  'srtOriginal',
  'srtTranslated',
  'utterances',
  'words',
  'videoSeconds',
  'outBytes',
  'keptOriginal',
  'overflows',
  'elapsedMs',
];

const ignore = () => {};

// The operations of the main view over its store, the start-up sequence and the
// back-end events. Views call these; none of them keeps state of its own.
export function createActions(store, host) {
  const s = store.get;
  const set = store.set;
  let toastTimer = null;

  function showToast(text) {
    set({ toast: text });
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => set({ toast: '' }), TOAST_MS);
  }

  const toastError = (reason) => showToast(errorText(reason));

  function sendSettings() {
    const { gpu, targetLang, voice, analytics, checkUpdates } = s();
    return host
      .invoke('set_settings', { settings: { gpu, targetLang, voice, analytics, checkUpdates } })
      .catch(toastError);
  }

  async function loadVoices() {
    const voices = await host.invoke('voices', { to: s().targetLang });
    const patch = { voices };
    if (voices.length > 0 && !voices.includes(s().voice)) patch.voice = voices[0];
    set(patch);
  }

  async function refreshMissingSize() {
    let missingMb = null;
    try {
      missingMb = sumMb(await host.invoke('missing_models', { to: s().targetLang }));
    } catch {
      missingMb = null;
    }
    set({ missingMb });
    offerWizard();
  }

  function offerWizard() {
    const { onboarded, wizardOpen, missingMb } = s();
    if (onboarded || wizardOpen || missingMb === null) return;
    if (missingMb === 0) finishOnboarding();
    else set({ wizardOpen: true });
  }

  function finishOnboarding() {
    set({ wizardOpen: false, onboarded: true });
    host.invoke('set_onboarded', { on: true }).catch(ignore);
    sendSettings();
  }

  function newPrompt(totalMb, pending, fileCount) {
    return { totalMb, pending, state: 'prompt', file: '', fileIndex: 0, fileCount, frac: 0 };
  }

  function updatePrompt(patch) {
    const prompt = s().prompt;
    if (prompt) set({ prompt: { ...prompt, ...patch } });
  }

  async function startDownload() {
    if (!s().prompt) return;
    updatePrompt({ state: 'downloading' });
    try {
      await host.invoke('download_models', { to: s().targetLang });
    } catch (reason) {
      updatePrompt({ state: 'error', error: errorText(reason) });
    }
  }

  function openWizardDownload() {
    const { missingMb } = s();
    if (missingMb === null || missingMb === 0) return;
    set({ prompt: newPrompt(missingMb, [], 1) });
    startDownload();
  }

  function cancelDownload() {
    host.invoke('cancel_download', {}).catch(ignore);
    set({ prompt: null });
  }

  async function submitFiles(paths) {
    if (!paths || paths.length === 0) return;
    try {
      const missing = await host.invoke('missing_models', { to: s().targetLang });
      if (missing.length > 0) {
        set({ prompt: newPrompt(sumMb(missing), paths, missing.length) });
        return;
      }
      const queued = await host.invoke('tovu_files', { paths, to: s().targetLang });
      let jobs = s().jobs;
      for (const { id, path } of queued) {
        const name = lastPathComponent(displayPath(path));
        const card = { id, path, name, state: 'queued', stage: 'separate', frac: 0 };
        jobs = [card, ...jobs];
      }
      set({ jobs });
    } catch (reason) {
      toastError(reason);
    }
  }

  async function chooseFiles() {
    let chosen;
    try {
      chosen = await host.openDialog({ multiple: true, filters: OPEN_FILTERS });
    } catch (reason) {
      toastError(reason);
      return;
    }
    if (chosen == null) return;
    submitFiles(Array.isArray(chosen) ? chosen : [chosen]);
  }

  async function saveCopy(src, suggested, video = false) {
    if (!src || !suggested) return;
    let dest;
    try {
      dest = await host.saveDialog({ defaultPath: suggested });
    } catch (reason) {
      toastError(reason);
      return;
    }
    if (!dest) return;
    try {
      await host.invoke('export_file', { src, dest, video });
      showToast('Saved.');
    } catch (reason) {
      toastError(reason);
    }
  }

  function updateCard(id, patch) {
    const { jobs } = s();
    if (!jobs.some((card) => card.id === id)) return;
    set({ jobs: jobs.map((card) => (card.id === id ? { ...card, ...patch } : card)) });
  }

  function cancelJob(id) {
    host.invoke('cancel_job', { id }).catch(ignore);
  }

  function setTargetLangFromHeader(code) {
    set({ targetLang: code });
    loadVoices().catch(toastError);
    sendSettings();
  }

  function setTargetLangFromWizard(code) {
    set({ targetLang: code });
    sendSettings();
    loadVoices().catch(ignore);
    refreshMissingSize();
  }

  // A settings control changes its value first, then saves all five.
  function changeSetting(patch) {
    set(patch);
    sendSettings();
  }

  function openSettings() {
    set({ settingsOpen: true });
    host.invoke('settings_opened', {}).catch(ignore);
  }

  function openUpdateUrl() {
    const url = s().update?.url;
    if (url) host.invoke('open_update_url', { url }).catch(ignore);
  }

  async function addToClaude() {
    try {
      await host.invoke('mcp_add_claude', {});
      set({ mcp: await host.invoke('mcp_info', {}) });
      showToast('Added. Restart Claude Desktop to pick it up.');
    } catch (reason) {
      toastError(reason);
    }
  }

  async function removeFromClaude() {
    await host.invoke('mcp_remove_claude', {}).catch(toastError);
    try {
      set({ mcp: await host.invoke('mcp_info', {}) });
    } catch {
      // Not shown: the section keeps what it last knew.
    }
  }

  function dbgLog(msg) {
    host.invoke('dbg_log', { msg }).catch(ignore);
  }

  const listeners = {
    'job:start': ({ id }) => updateCard(id, { state: 'working' }),
    'job:progress': ({ id, stage, frac }) => {
      dbgLog(`progress ${stage} ${Math.round(frac * 100)}`);
      updateCard(id, { state: 'working', stage, frac });
    },
    'job:result': ({ id, ok, cancelled, result, error }) => {
      dbgLog(`result ok=${ok === true}`);
      if (ok) {
        const copied = Object.fromEntries(RESULT_KEYS.map((key) => [key, result?.[key]]));
        updateCard(id, { state: 'done', frac: 1, stage: 'mix', ...copied, preview: 'dubbed' });
      } else if (cancelled) {
        updateCard(id, { state: 'cancelled' });
      } else {
        updateCard(id, { state: 'error', error });
      }
    },
    'dev:drop': async ({ paths, autoDownload }) => {
      await submitFiles(paths);
      if (autoDownload === true && s().prompt?.state === 'prompt') startDownload();
    },
    'model:progress': ({ file, fileIndex, fileCount, received, total }) => {
      updatePrompt({
        state: 'downloading',
        file: file.slice(file.lastIndexOf('/') + 1),
        fileIndex,
        fileCount,
        frac: total === 0 ? 0 : received / total,
      });
    },
    'model:done': () => {
      refreshMissingSize();
      const pending = s().prompt?.pending;
      set({ prompt: null });
      if (pending && pending.length > 0) submitFiles(pending);
    },
    'model:error': ({ message }) => updatePrompt({ state: 'error', error: message }),
  };

  function onFileDrag({ type, paths }) {
    if (type === 'enter') set({ dragging: true });
    else if (type === 'leave') set({ dragging: false });
    else if (type === 'drop') {
      set({ dragging: false });
      submitFiles(paths);
    }
  }

  function applySettings(saved) {
    const patch = {};
    const { languages } = s();
    const text = (value) => typeof value === 'string' && value !== '';
    if (text(saved.gpu)) patch.gpu = saved.gpu;
    if (text(saved.targetLang) && languages.some(([code]) => code === saved.targetLang)) {
      patch.targetLang = saved.targetLang;
    }
    if (text(saved.voice)) patch.voice = saved.voice;
    patch.analytics = saved.analytics !== false;
    patch.checkUpdates = saved.checkUpdates !== false;
    set(patch);
  }

  // Listeners go up right after the first command is sent, so events of work
  // that runs while start-up waits are applied. Returns the clean-up.
  function start() {
    const languages = host.invoke('languages', {});
    const unlisten = Object.entries(listeners).map(([event, handler]) => host.listen(event, handler));
    unlisten.push(host.onFileDrag(onFileDrag));
    startUp(languages).catch(toastError);
    return () => unlisten.forEach((stop) => stop());
  }

  async function startUp(languages) {
    set({ languages: await languages });
    applySettings((await host.invoke('get_settings', {})) ?? {});
    if (s().checkUpdates) {
      host.invoke('check_updates', {}).then((update) => set({ update }), ignore);
    }
    set({ mcp: await host.invoke('mcp_info', {}) });
    await loadVoices();
    await refreshMissingSize();
    if (!s().onboardedAsked) {
      set({ onboardedAsked: true });
      set({ onboarded: await host.invoke('onboarded', {}) });
    }
    offerWizard();
  }

  return {
    start,
    showToast,
    sendSettings,
    loadVoices,
    refreshMissingSize,
    finishOnboarding,
    openWizardDownload,
    startDownload,
    cancelDownload,
    submitFiles,
    chooseFiles,
    saveCopy,
    cancelJob,
    setTargetLangFromHeader,
    setTargetLangFromWizard,
    changeSetting,
    openSettings,
    closeSettings: () => set({ settingsOpen: false }),
    replayWizard: () => set({ settingsOpen: false, wizardOpen: true }),
    dismissUpdate: () => set({ updateDismissed: true }),
    dismissPrompt: () => set({ prompt: null }),
    setPreview: (id, preview) => updateCard(id, { preview }),
    previewPlayed: () => host.invoke('preview_played', {}).catch(ignore),
    openUpdateUrl,
    openSite: (url) => host.openUrl(url).catch(ignore),
    addToClaude,
    removeFromClaude,
  };
}
