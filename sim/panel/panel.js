// The simulator's panel: draws what the server pushes over /ws and sends the
// requests the control channel takes ({"id":N,"request":{...}}).
'use strict';

const $ = (id) => document.getElementById(id);
const panel = { state: null, log: [], samples: [], scan: [], answers: [], connected: false };
window.panel = panel;

// ---- the connection ----
let ws = null;
let nextId = 1;
const waiting = new Map();

function connect() {
  ws = new WebSocket(`ws://${location.host}/ws`);
  ws.onopen = () => {
    // A new session gets everything kept again.
    panel.log = []; panel.samples = []; panel.scan = [];
    reports.length = 0; reportKeys.length = 0;
    $('dtu-log').replaceChildren(); $('reports').replaceChildren();
    panel.connected = true; $('link').textContent = 'live'; $('link').classList.remove('off'); };
  ws.onclose = () => {
    panel.connected = false;
    $('link').textContent = 'disconnected'; $('link').classList.add('off');
    for (const [, w] of waiting) w.reject(new Error('disconnected'));
    waiting.clear();
    setTimeout(connect, 1000);
  };
  ws.onmessage = (ev) => {
    const msg = JSON.parse(ev.data);
    if (msg.type === 'answer') {
      panel.answers.push(msg);
      if (panel.answers.length > 50) panel.answers.shift();
      const w = waiting.get(msg.id);
      if (w) { waiting.delete(msg.id); w.resolve(msg.answer); }
    } else if (msg.type === 'state') {
      onState(msg);
    }
  };
}

// One request as the control channel takes it; resolves with its answer.
function request(req) {
  return new Promise((resolve, reject) => {
    if (!ws || ws.readyState !== WebSocket.OPEN) return reject(new Error('not connected'));
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, request: req }));
  });
}
panel.request = request;
const press = (event) => request({ op: 'screen', press: event });
const worldSet = (set) => request({ op: 'world', set }).then((a) => {
  $('world-error').textContent = a.ok ? '' : a.error;
  return a;
});

// ---- pacing ----
for (const b of document.querySelectorAll('#pace button')) {
  b.addEventListener('click', () => request({ op: 'pace', mode: b.dataset.pace }));
}

// ---- the touch screen ----
for (const t of document.querySelectorAll('#screen-tabs button')) {
  t.addEventListener('click', () => {
    for (const x of document.querySelectorAll('#screen-tabs button')) x.classList.toggle('on', x === t);
    for (const p of document.querySelectorAll('.lcd .page')) p.classList.toggle('on', p.dataset.page === t.dataset.page);
  });
}
// The test page's switches: the event the screen sends, and the variable the
// controller writes back.
const kSwitches = [
  ['Led', 'lamp 1'], ['Fill', 'fill light'], ['Heat', 'heater'], ['Cold', 'cooling'], ['Collect', 'collect fan'],
  ['Cool', 'cool fan'], ['Autopic', 'auto photo'], ['Fsl', 'fsl'], ['Drop', 'drip'], ['Lamp', 'lamp'],
  ['Up', 'upper hatch'], ['Down', 'lower hatch'], ['FAN_PU', 'exhaust fan'], ['FAN_IN', 'intake fan'],
];
const switchOn = {};
for (const [name, label] of kSwitches) {
  const b = document.createElement('button');
  b.id = 'test-' + name.toLowerCase().replace('_', '-');
  b.textContent = label;
  b.title = `putTest.switch${name}`;
  b.addEventListener('click', () => {
    const on = !switchOn[name];
    switchOn[name] = on;
    b.classList.toggle('on', on);
    press(`putTest.switch${name}=${on ? 1 : 0}`);
  });
  $('test-switches').appendChild(b);
}
for (const b of document.querySelectorAll('button.event')) b.addEventListener('click', () => press(b.dataset.event));
$('set-upload-save').addEventListener('click', () => press(`saveUploadSet=${$('set-upload').value}`));
$('set-shake-save').addEventListener('click', () => press(`setshake_sec=${$('set-shake').value}`));
// The settings pages send their numbers as fixed-width digit runs after the
// '=' (the decoder reads them by position); the window-powered trap (flow
// type 7) has pages of its own.
const pad = (v, w) => String(Math.max(0, Math.trunc(Number(v) || 0))).padStart(w, '0').slice(-w);
const kSettingsForms = {
  clock: {
    other: { event: 'saveClockSet=', title: 'Work time', fields: [
      ['light-controlled duration', 2, 1, 59, 10], ['start hour', 2, 0, 23, 8], ['stop hour', 2, 0, 23, 17],
      ['mode (0 light, 1 time)', 2, 0, 1, 1]] },
    window: { event: 'saveClockSet=', title: 'Collection windows', fields: [
      ['window 1 start', 2, 0, 23, 9], ['window 1 end', 2, 0, 23, 10], ['window 2 start', 2, 0, 23, 14],
      ['window 2 end', 2, 0, 23, 16], ['vibration (s)', 2, 0, 23, 5], ['culture time', 2, 1, 24, 6]] },
  },
  system: {
    other: { event: 'saveSystemSet=', fields: [
      ['collection (min)', 2, 1, 30, 10], ['heating (min)', 2, 1, 30, 10], ['heating °C', 3, 1, 130, 100],
      ['volume', 3, 1, 7, 7], ['screen off (s)', 4, 1, 3599, 300]] },
    window: { event: 'saveSystemSet=', fields: [
      ['cooling (0/1)', 2, 0, 1, 0], ['volume', 2, 0, 7, 7], ['culture °C', 2, 10, 50, 25],
      ['upload interval (min)', 2, 1, 60, 30], ['screen off (min)', 2, 1, 30, 5]] },
  },
};
let settingsKind = null;
function buildSettings(kind) {
  if (kind === settingsKind) return;
  settingsKind = kind;
  for (const [page, formId] of [['clock', 'clock-set'], ['system', 'system-set']]) {
    const spec = kSettingsForms[page][kind];
    const form = $(formId);
    const inputs = spec.fields.map(([label, width, lo, hi, dflt], i) => {
      const l = document.createElement('label');
      l.textContent = label + ' ';
      const input = document.createElement('input');
      Object.assign(input, { type: 'number', min: lo, max: hi, value: dflt, id: `${formId}-${i}` });
      input.dataset.width = width;
      l.appendChild(input);
      return l;
    });
    const save = document.createElement('button');
    save.type = 'button'; save.id = formId + '-save'; save.textContent = 'save';
    save.addEventListener('click', () => {
      const digits = [...form.querySelectorAll('input')].map((x) => pad(x.value, Number(x.dataset.width))).join('');
      press(spec.event + digits);
    });
    form.replaceChildren(...inputs, save);
    if (spec.title) $('clock-set-title').textContent = spec.title;
  }
}
buildSettings('other');
$('rtc-save').addEventListener('click', async () => {
  await press(`rtc_h=${$('rtc-h').value}`);
  await press(`rtc_m=${$('rtc-m').value}`);
  await press(`rtc_s=${$('rtc-s').value}`);
});
$('event-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = $('event-text').value;
  if (text) press(text);
});

function fillGrid(el, vars, keep) {
  const names = Object.keys(vars).filter(keep).sort();
  el.replaceChildren(...names.map((n) => {
    const d = document.createElement('div');
    const a = document.createElement('span'); a.className = 'n'; a.textContent = n + ' ';
    const b = document.createElement('span'); b.className = 'v'; b.textContent = vars[n];
    d.append(a, b);
    return d;
  }));
}
const isClock = (n) => /rtc|clock|date|time/i.test(n);

function drawScreen(vars) {
  fillGrid($('work-grid'), vars, (n) => n.startsWith('workSta.'));
  fillGrid($('settings-grid'), vars, (n) => /^(set|sysSet|menu)\./.test(n) && !isClock(n));
  fillGrid($('test-grid'), vars, (n) => /^(sysTest|putTest)\./.test(n));
  fillGrid($('clock-grid'), vars, isClock);
  fillGrid($('all-grid'), vars, () => true);
  const rtc = Object.keys(vars).find((n) => /rtc.*txt/.test(n));
  $('screen-clock').textContent = rtc ? vars[rtc] : '—';
  for (const [name] of kSwitches) {
    const v = vars[`sysTest.switch${name}.val`];
    if (v === undefined) continue;
    switchOn[name] = v === '1';
    $('test-' + name.toLowerCase().replace('_', '-')).classList.toggle('on', switchOn[name]);
  }
}

// ---- the machine ----
const kLeds = [
  ['PC9', 'lamp 1'], ['PB10', 'exhaust fan'], ['PB11', 'intake fan'], ['PB12', 'heater'], ['PA15', 'fill light'],
  ['PA12', 'camera power'], ['PB13', 'DTU power'], ['PA8', 'router'], ['PB2', 'vibration / Z select'],
  ['PB14', 'stepper enable'], ['PC13', 'switch 1'], ['PB9', 'switch 2'], ['PB5', 'limit PB5'], ['PB8', 'limit PB8'],
];
$('leds').replaceChildren(...kLeds.map(([pin, label]) => {
  const d = document.createElement('div');
  d.className = 'led'; d.id = 'led-' + pin; d.textContent = `${label} (${pin})`;
  return d;
}));
const kSwitchPins = ['PC13', 'PB9', 'PB5', 'PB8'];
$('switch-faults').replaceChildren(...kSwitchPins.map((pin) => {
  const l = document.createElement('label');
  l.textContent = pin + ' ';
  const s = document.createElement('select');
  s.id = 'fault-' + pin;
  for (const o of ['ok', 'closed', 'open']) s.add(new Option(o === 'ok' ? 'free' : 'stuck ' + o, o));
  s.addEventListener('change', () => worldSet({ plant: { switches: { [pin]: s.value } } }));
  l.appendChild(s);
  return l;
}));
$('world-apply').addEventListener('click', () => {
  const light = $('w-light').value.trim();
  worldSet({
    plant: { rain: Number($('w-rain').value), supply_v: Number($('w-supply').value),
             light: light === 'auto' ? 'auto' : Number(light) },
    sht30: { fault: $('w-sht30').value, temperature_c: Number($('w-air').value), humidity_rh: Number($('w-rh').value) },
    uart2: { online: $('w-online').checked, answers: $('w-answers').checked },
    uart5: { temperature: Math.round(Number($('w-probe-t').value) * 100),
             humidity: Math.round(Number($('w-probe-h').value) * 100),
             fault: $('w-probe-fault').value, answers: $('w-probe-answers').checked },
  });
});

let formFilled = false;
function fillWorldForm(w) {
  if (formFilled || !w.plant) return;
  formFilled = true;
  $('w-rain').value = w.plant.rain;
  $('w-supply').value = w.plant.supply_v;
  $('w-light').value = w.plant.light;
  if (w.sht30) {
    $('w-air').value = w.sht30.temperature_c; $('w-rh').value = w.sht30.humidity_rh; $('w-sht30').value = w.sht30.fault;
  }
  if (w.uart2) { $('w-online').checked = !!w.uart2.online; $('w-answers').checked = w.uart2.answers !== false; }
  if (w.uart5 && typeof w.uart5.temperature === 'number') {
    $('w-probe-t').value = w.uart5.temperature / 100; $('w-probe-h').value = w.uart5.humidity / 100;
    $('w-probe-fault').value = w.uart5.fault; $('w-probe-answers').checked = w.uart5.answers !== false;
  }
}

const fmt = (v, d = 1) => (typeof v === 'number' ? v.toFixed(d) : '—');
function bar(id, fraction) {
  $(id).setAttribute('width', String(140 * Math.max(0, Math.min(1, fraction || 0))));
}
function drawMachine(msg) {
  const p = (msg.world && msg.world.plant) || {};
  const st = p.state || {};
  bar('hatch-upper', st.hatch_upper);
  bar('hatch-lower', st.hatch_lower);
  const a = ((st.turntable_deg || 0) * Math.PI) / 180;
  $('turntable').setAttribute('x2', String(60 + 45 * Math.cos(a)));
  $('turntable').setAttribute('y2', String(110 - 45 * Math.sin(a)));
  $('turntable-text').textContent = `turntable ${fmt(st.turntable_deg)}°`;
  $('brush').setAttribute('x', String(130 + 132 * Math.max(0, Math.min(1, st.brush || 0))));
  bar('slide-x', st.x / (p.x_max || 1));
  bar('slide-y', st.y / (p.y_max || 1));
  bar('slide-z', st.z / (p.z_max || 1));
  $('reel-text').textContent = `reel ${fmt((st.reel_ms || 0) / 1000)} s run`;
  $('heater-text').textContent = `heater ${fmt(st.heater_c)} °C`;
  $('supply-text').textContent = `supply ${fmt(p.supply_v)} V, load ${fmt(st.current_ma, 0)} mA`;
  for (const [pin] of kLeds) $('led-' + pin).classList.toggle('on', msg.pins[pin] === 1);
  const sw = p.switches || {};
  for (const pin of kSwitchPins) {
    const s = $('fault-' + pin);
    if (document.activeElement !== s && sw[pin]) s.value = sw[pin];
  }
  const rows = [
    ['slide X / Y / Z', `${st.x} / ${st.y} / ${st.z} steps`], ['focus at Y', fmt(st.focus)],
    ['translation', `${fmt(st.translation_steps, 0)} steps`], ['rain (count)', p.rain], ['light', p.light],
    ['air (SHT30)', msg.world.sht30 ? `${fmt(msg.world.sht30.temperature_c)} °C, ${fmt(msg.world.sht30.humidity_rh)} %RH, fault ${msg.world.sht30.fault}` : '—'],
    ['DTU', msg.world.uart2 ? `online ${msg.world.uart2.online}, answers ${msg.world.uart2.answers}` : '—'],
    ['probe', msg.world.uart5 && typeof msg.world.uart5.temperature === 'number'
      ? `${fmt(msg.world.uart5.temperature / 100, 2)} °C, ${fmt(msg.world.uart5.humidity / 100, 2)} %RH, fault ${msg.world.uart5.fault}, answers ${msg.world.uart5.answers}` : '—'],
    ['firmware work status', msg.firmware ? msg.firmware.work_status : '—'],
  ];
  $('machine-table').replaceChildren(...rows.map(([k, v]) => {
    const tr = document.createElement('tr');
    const a1 = document.createElement('td'); a1.textContent = k;
    const a2 = document.createElement('td'); a2.textContent = v;
    tr.append(a1, a2);
    return tr;
  }));
}

// ---- the DTU line ----
$('platform-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = $('platform-text').value.trim();
  if (text) request({ op: 'send', line: 'uart2', text });
});
const reportKeys = [];
const reports = [];
function addLog(entries) {
  const box = $('dtu-log');
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  for (const e of entries) {
    panel.log.push(e);
    const d = document.createElement('div');
    d.className = e.dir;
    const t = document.createElement('span'); t.className = 't'; t.textContent = `${e.t} s `;
    const arrow = e.dir === 'up' ? 'controller → ' : 'controller ← ';
    d.append(t, document.createTextNode(arrow + e.text));
    box.appendChild(d);
    if (e.dir === 'up') addReport(e);
  }
  while (box.childElementCount > 1000) box.firstChild.remove();
  if (panel.log.length > 2000) panel.log.splice(0, panel.log.length - 2000);
  if (atEnd) box.scrollTop = box.scrollHeight;
}
function addReport(e) {
  let m;
  try { m = JSON.parse(e.text); } catch { return; }
  if (!m || (m.cmd !== 'data' && m.cmd !== 'read_data') || typeof m.ext !== 'object') return;
  for (const k of Object.keys(m.ext)) if (!reportKeys.includes(k)) reportKeys.push(k);
  reports.unshift({ t: e.t, ext: m.ext });
  if (reports.length > 100) reports.pop();
  const table = $('reports');
  const head = document.createElement('tr');
  for (const k of ['t (s)', ...reportKeys]) { const th = document.createElement('th'); th.textContent = k; head.appendChild(th); }
  table.replaceChildren(head, ...reports.map((r) => {
    const tr = document.createElement('tr');
    for (const v of [r.t, ...reportKeys.map((k) => r.ext[k])]) {
      const td = document.createElement('td');
      td.textContent = v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : v;
      tr.appendChild(td);
    }
    return tr;
  }));
}

// ---- plots ----
const kWindow = 6 * 3600;
function plot(canvas, series, xs, opts = {}) {
  const c = canvas.getContext('2d');
  const W = canvas.width, H = canvas.height, L = 44, R = 44, T = 8, B = 20;
  c.clearRect(0, 0, W, H);
  c.font = '10px sans-serif';
  if (!xs.length) { c.fillStyle = '#6b7785'; c.fillText('no samples yet', L, H / 2); return; }
  const x0 = opts.x0 !== undefined ? opts.x0 : Math.min(...xs), x1 = Math.max(x0 + 1e-9, Math.max(...xs));
  const sx = (x) => L + ((x - x0) / (x1 - x0)) * (W - L - R);
  c.strokeStyle = '#b5c0cb'; c.strokeRect(L, T, W - L - R, H - T - B);
  c.fillStyle = '#6b7785';
  c.fillText(opts.xl0 || x0.toFixed(0), L, H - 6);
  const xr = opts.xl1 || x1.toFixed(0);
  c.fillText(xr, W - R - c.measureText(xr).width, H - 6);
  for (const s of series) {
    const vals = s.ys.filter((v) => typeof v === 'number');
    if (!vals.length) continue;
    let lo = Math.min(...vals), hi = Math.max(...vals);
    if (s.group) { lo = Math.min(lo, ...s.group.filter((v) => typeof v === 'number')); hi = Math.max(hi, ...s.group.filter((v) => typeof v === 'number')); }
    if (hi - lo < 1e-6) { lo -= 1; hi += 1; }
    const sy = (v) => T + (1 - (v - lo) / (hi - lo)) * (H - T - B);
    c.strokeStyle = s.color; c.lineWidth = 1.5; c.beginPath();
    let first = true;
    s.ys.forEach((v, i) => {
      if (typeof v !== 'number') { first = true; return; }
      if (s.dots) { c.fillStyle = s.color; c.fillRect(sx(xs[i]) - 1.5, sy(v) - 1.5, 3, 3); return; }
      if (first) c.moveTo(sx(xs[i]), sy(v)); else c.lineTo(sx(xs[i]), sy(v));
      first = false;
    });
    c.stroke();
    c.fillStyle = s.color;
    const label = `${s.name} ${hi.toFixed(1)}`, label0 = lo.toFixed(1);
    if (s.right) { c.fillText(label, W - R + 2, T + 10); c.fillText(label0, W - R + 2, H - B); }
    else { c.fillText(hi.toFixed(1), 2, T + 10); c.fillText(label0, 2, H - B); c.fillText(s.name, L + 4, T + 12 + 12 * (s.row || 0)); }
  }
}
function drawPlots() {
  const all = panel.samples;
  if (!all.length) { for (const id of ['plot-air', 'plot-supply', 'plot-heater']) plot($(id), [], []); }
  else {
    const end = all[all.length - 1][0];
    const s = all.filter((r) => r[0] >= end - kWindow);
    const xs = s.map((r) => r[0]);
    const col = (i) => s.map((r) => r[i]);
    const o = { x0: Math.max(xs[0], end - kWindow), xl0: '−' + ((end - Math.max(xs[0], end - kWindow)) / 3600).toFixed(1) + ' h', xl1: 'now' };
    plot($('plot-air'), [{ name: '°C', ys: col(1), color: '#c0392b' }, { name: '%RH', ys: col(2), color: '#1f6fb2', right: true }], xs, o);
    plot($('plot-supply'), [{ name: 'V', ys: col(3), color: '#2e9d4a' }, { name: 'mA', ys: col(4), color: '#8e44ad', right: true }], xs, o);
    plot($('plot-heater'), [{ name: 'heater °C', ys: col(5), color: '#c0392b', group: col(6) },
                            { name: 'set point', ys: col(6), color: '#6b7785', group: col(5), row: 1 }], xs, o);
  }
  const sc = panel.scan;
  plot($('plot-scan'), [{ name: 'sharpness', ys: sc.map((p) => p[1]), color: '#1f6fb2', dots: true }], sc.map((p) => p[0]),
       { xl0: sc.length ? 'Y ' + Math.min(...sc.map((p) => p[0])) : '', xl1: sc.length ? 'Y ' + Math.max(...sc.map((p) => p[0])) : '' });
}

// ---- one push ----
function onState(msg) {
  panel.state = msg;
  $('clock').textContent = msg.clock.replace('T', ' ');
  $('vtime').textContent = (msg.now_ms / 1000).toFixed(1) + ' s';
  $('boot').textContent = msg.boot;
  const mode = msg.pace.paused ? 'pause' : msg.pace.mode;
  for (const b of document.querySelectorAll('#pace button')) b.classList.toggle('on', b.dataset.pace === mode);
  if (msg.firmware && typeof msg.firmware.dtype === 'number') buildSettings(msg.firmware.dtype === 7 ? 'window' : 'other');
  drawScreen(msg.screen || {});
  fillWorldForm(msg.world || {});
  drawMachine(msg);
  if (msg.log && msg.log.length) addLog(msg.log);
  let replot = false;
  if (msg.samples && msg.samples.length) {
    panel.samples.push(...msg.samples);
    if (panel.samples.length > 2160) panel.samples.splice(0, panel.samples.length - 2160);
    replot = true;
  }
  if (msg.scan) { panel.scan = msg.scan; replot = true; }
  if (replot || !panel.plotted) { drawPlots(); panel.plotted = true; }
}

connect();
