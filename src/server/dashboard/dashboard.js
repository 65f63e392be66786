'use strict';

// The dashboard of one account, and of its team for a team admin. The API
// key arrives in the address's fragment ("#key=..."), which browsers never
// send to a server; it is removed from the address bar and history at once
// and kept only in this page's memory.
(function () {
  // Names for the sources the app knows; any other is shown as it is sent.
  const SOURCE_NAMES = { claude_code: 'Claude Code', cursor: 'Cursor', codex: 'Codex', gemini: 'Gemini' };
  const COLORS = ['#d97757', '#4f7cff', '#2e9e6b', '#b455c8', '#d4a017', '#3bb3c3', '#888888'];
  const RANGE_LABELS = { 1: 'Today', 7: 'Last 7 days', 30: 'Last 30 days', 90: 'Last 90 days', all: 'All time' };
  const DAY_SECONDS = 86400;

  let apiKey = '';
  let chart = null;
  let shownRows = [];
  let shownRange = '30';

  function takeKey() {
    const match = /(?:^#|&)key=([^&]*)/.exec(location.hash);
    if (location.hash) history.replaceState(null, '', location.pathname + location.search);
    if (!match) return '';
    try {
      return decodeURIComponent(match[1]);
    } catch (e) {
      return match[1];
    }
  }

  function money(dollars) {
    return '$' + (Number(dollars) || 0).toFixed(2);
  }

  function count(n) {
    return (Number(n) || 0).toLocaleString('en-US');
  }

  function sourceName(id) {
    return SOURCE_NAMES[id] || id;
  }

  function showStatus(text, isError) {
    const status = document.getElementById('status');
    status.textContent = text;
    status.classList.toggle('error', Boolean(isError));
  }

  async function getJson(path) {
    const response = await fetch(path, {
      headers: { Authorization: 'Bearer ' + apiKey },
      cache: 'no-store',
      referrerPolicy: 'no-referrer',
    });
    if (response.status === 401) throw new Error('The server does not know this API key.');
    if (!response.ok) throw new Error('The server answered ' + response.status + '.');
    return response.json();
  }

  // Every day from `first` to `last` ("YYYY-MM-DD"), in order.
  function dayRange(first, last) {
    const days = [];
    const at = new Date(first + 'T00:00:00Z');
    const end = new Date(last + 'T00:00:00Z');
    while (at <= end) {
      days.push(at.toISOString().slice(0, 10));
      at.setUTCDate(at.getUTCDate() + 1);
    }
    return days;
  }

  function fillTable(id, rows) {
    const body = document.querySelector('#' + id + ' tbody');
    body.replaceChildren();
    for (const cells of rows) {
      const row = document.createElement('tr');
      for (const [text, className] of cells) {
        const cell = document.createElement('td');
        cell.textContent = text;
        if (className) cell.className = className;
        row.appendChild(cell);
      }
      body.appendChild(row);
    }
  }

  function sourceRows(sources) {
    return sources.map((source) => [
      [sourceName(source.source)],
      [count(source.events), 'num'],
      [count(source.input_tokens + source.output_tokens + source.cache_tokens), 'num'],
      [money(source.cost_usd), 'num'],
    ]);
  }

  function modelRows(models) {
    return models.map((model) => [
      [model.model === null ? '(unnamed)' : model.model],
      [count(model.input_tokens), 'num'],
      [count(model.output_tokens), 'num'],
      [count(model.cache_tokens), 'num'],
      [money(model.cost_usd), 'num'],
    ]);
  }

  function sessionCells(session) {
    return [
      [session.session_id, 'id'],
      [sourceName(session.source)],
      [count(session.events), 'num'],
      [session.last_day],
      [money(session.cost_usd), 'num'],
    ];
  }

  // The report's spend per day and source as the chart's columns: days (in
  // seconds), then one column per source stacked on those before it, the
  // top of the stack first so that lower bars are drawn over higher ones.
  function chartData(report) {
    const days = dayRange(report.first_day, report.today);
    const sources = report.sources.map((source) => source.source).reverse();
    const index = new Map(days.map((day, i) => [day, i]));
    const own = sources.map(() => days.map(() => 0));
    for (const row of report.rows) {
      const at = index.get(row.day);
      if (at !== undefined) own[sources.indexOf(row.source)][at] += row.cost_usd;
    }
    const stacked = own.map((column, s) => column.map((_, d) => own.slice(0, s + 1).reduce((sum, c) => sum + c[d], 0)));
    const x = days.map((day) => Date.parse(day + 'T00:00:00Z') / 1000);
    return { sources, own, x, columns: [x, ...stacked.reverse()], ownTopFirst: own.slice().reverse(), namesTopFirst: sources.slice().reverse() };
  }

  // A box beside the pointer with the day's spend per source.
  function tooltipPlugin(data) {
    let tip;
    return {
      hooks: {
        init: (u) => {
          tip = document.createElement('div');
          tip.className = 'tip';
          tip.hidden = true;
          u.over.appendChild(tip);
        },
        setCursor: (u) => {
          const at = u.cursor.idx;
          if (at === null || at === undefined) {
            tip.hidden = true;
            return;
          }
          const day = new Date(data.x[at] * 1000).toISOString().slice(0, 10);
          const lines = data.namesTopFirst
            .map((source, s) => [source, data.ownTopFirst[s][at]])
            .filter(([, cost]) => cost > 0)
            .map(([source, cost]) => sourceName(source) + ': ' + money(cost));
          const total = data.ownTopFirst.reduce((sum, column) => sum + column[at], 0);
          tip.textContent = [day + '  ' + money(total), ...lines].join('\n');
          tip.hidden = false;
          tip.style.left = Math.min(u.cursor.left + 12, u.over.clientWidth - tip.offsetWidth) + 'px';
          tip.style.top = Math.max(0, u.cursor.top - tip.offsetHeight - 8) + 'px';
        },
      },
    };
  }

  function drawChart(report) {
    const box = document.getElementById('chart');
    if (chart) chart.destroy();
    chart = null;
    document.getElementById('chart-empty').hidden = report.rows.length > 0;
    if (report.rows.length === 0) return;
    const data = chartData(report);
    const colorOf = (source) => COLORS[report.sources.findIndex((entry) => entry.source === source) % COLORS.length];
    const bars = uPlot.paths.bars({ size: [0.8, 48] });
    const series = data.namesTopFirst.map((source, s) => ({
      label: sourceName(source),
      fill: colorOf(source),
      stroke: colorOf(source),
      width: 0,
      paths: bars,
      points: { show: false },
      value: (u, v, si, at) => (at === null || at === undefined ? '–' : money(data.ownTopFirst[s][at])),
    }));
    const width = Math.max(320, box.clientWidth || 900);
    chart = new uPlot({
      width,
      height: 260,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), 'Etc/UTC'),
      scales: { x: { time: true, range: (u, min, max) => [min - DAY_SECONDS / 2, max + DAY_SECONDS / 2] }, y: { range: (u, min, max) => [0, Math.max(0.01, max) * 1.05] } },
      axes: [{}, { values: (u, ticks) => ticks.map((tick) => money(tick)), size: 70 }],
      series: [{ label: 'Day', value: (u, ts) => (ts === null ? '–' : new Date(ts * 1000).toISOString().slice(0, 10)) }, ...series],
      legend: { live: true },
      cursor: { points: { show: false } },
      plugins: [tooltipPlugin(data)],
    }, data.columns, box);
  }

  function downloadCsv() {
    const lines = ['day,source,events,input_tokens,output_tokens,cache_tokens,cost_usd'];
    for (const row of shownRows) {
      const source = /[",\n\r]/.test(row.source) ? '"' + row.source.replace(/"/g, '""') + '"' : row.source;
      lines.push([row.day, source, row.events, row.input_tokens, row.output_tokens, row.cache_tokens, row.cost_usd.toFixed(6)].join(','));
    }
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([lines.join('\n') + '\n'], { type: 'text/csv' }));
    link.download = 'quellmark-' + (shownRange === 'all' ? 'all-time' : shownRange + '-days') + '.csv';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }

  function showReport(report) {
    shownRows = report.rows;
    document.getElementById('range-label').textContent = RANGE_LABELS[shownRange];
    document.getElementById('range-cost').textContent = money(report.rows.reduce((sum, row) => sum + row.cost_usd, 0));
    drawChart(report);
    fillTable('sources', sourceRows(report.sources));
    fillTable('models', modelRows(report.models));
    fillTable('sessions', report.sessions.map(sessionCells));
  }

  function showTeam(team) {
    document.getElementById('team').hidden = false;
    document.getElementById('team-range-label').textContent = RANGE_LABELS[shownRange];
    fillTable('team-members', team.members.map((member) => [
      [member.name + (member.admin ? ' (admin)' : '')],
      [money(member.today), 'num'],
      [money(member.last_7_days), 'num'],
      [money(member.last_30_days), 'num'],
      [money(member.range), 'num'],
      [money(member.total), 'num'],
    ]));
    fillTable('team-sources', sourceRows(team.sources));
    fillTable('team-models', modelRows(team.models));
    fillTable('team-sessions', team.sessions.map((session) => [[session.member], ...sessionCells(session)]));
  }

  async function load(range) {
    shownRange = range;
    for (const button of document.querySelectorAll('#range button')) {
      button.setAttribute('aria-pressed', String(button.dataset.days === range));
    }
    const report = await getJson('/api/daily.php?days=' + range);
    showReport(report);
    if (report.team_admin) showTeam(await getJson('/api/team.php?days=' + range));
    document.body.dataset.shown = range;
    return report;
  }

  async function start() {
    apiKey = takeKey();
    if (!apiKey) {
      showStatus('Open this page from quellmark ("Open Dashboard"): the address carries your key.', true);
      return;
    }
    try {
      const [usage, report] = await Promise.all([getJson('/api/usage.php'), load(shownRange)]);
      document.getElementById('today-cost').textContent = money(usage.today.cost_usd);
      document.getElementById('total-cost').textContent = money(usage.totals.cost_usd);
      showStatus(report.account + ' · ' + count(usage.totals.events) + ' events · days in ' + report.time_zone, false);
    } catch (error) {
      showStatus(error.message, true);
      return;
    }
    for (const button of document.querySelectorAll('#range button')) {
      button.addEventListener('click', () => load(button.dataset.days).catch((error) => showStatus(error.message, true)));
    }
    document.getElementById('csv').addEventListener('click', downloadCsv);
  }

  start();
})();
