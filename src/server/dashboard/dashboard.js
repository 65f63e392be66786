'use strict';

// The dashboard of one account. The API key arrives in the address's
// fragment ("#key=..."), which browsers never send to a server; it is removed
// from the address bar and history at once and kept only in this page's memory.
(function () {
  const SOURCES = [
    { id: 'claude_code', label: 'Claude Code' },
    { id: 'cursor', label: 'Cursor' },
  ];
  const SVG = 'http://www.w3.org/2000/svg';
  const CHART = { width: 900, height: 260, left: 56, right: 8, top: 12, bottom: 28 };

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

  function showStatus(text, isError) {
    const status = document.getElementById('status');
    status.textContent = text;
    status.classList.toggle('error', Boolean(isError));
  }

  async function getJson(path, key) {
    const response = await fetch(path, {
      headers: { Authorization: 'Bearer ' + key },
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

  function svgElement(name, attributes, parent) {
    const element = document.createElementNS(SVG, name);
    for (const [attribute, value] of Object.entries(attributes)) element.setAttribute(attribute, value);
    parent.appendChild(element);
    return element;
  }

  function drawLegend() {
    const legend = document.getElementById('legend');
    for (const source of SOURCES) {
      const item = document.createElement('span');
      const swatch = document.createElement('span');
      swatch.className = 'swatch ' + source.id;
      item.appendChild(swatch);
      item.appendChild(document.createTextNode(source.id === 'cursor' ? source.label + ' (estimated)' : source.label));
      legend.appendChild(item);
    }
  }

  function drawChart(report) {
    const svg = document.getElementById('chart');
    const spendByDay = new Map(report.days.map((day) => [day.day, day]));
    const days = dayRange(report.first_day, report.today);
    const highest = Math.max(0.01, ...report.days.map((day) => day.cost_usd));
    const plotWidth = CHART.width - CHART.left - CHART.right;
    const plotHeight = CHART.height - CHART.top - CHART.bottom;
    const step = plotWidth / days.length;
    const scale = plotHeight / highest;
    const baseline = CHART.top + plotHeight;

    svgElement('line', { class: 'axis', x1: CHART.left, x2: CHART.width - CHART.right, y1: baseline, y2: baseline }, svg);
    svgElement('line', { class: 'axis', x1: CHART.left, x2: CHART.left, y1: CHART.top, y2: baseline }, svg);
    const top = svgElement('text', { x: CHART.left - 6, y: CHART.top + 4, 'text-anchor': 'end' }, svg);
    top.textContent = money(highest);
    const zero = svgElement('text', { x: CHART.left - 6, y: baseline + 4, 'text-anchor': 'end' }, svg);
    zero.textContent = '$0';

    days.forEach((day, index) => {
      const x = CHART.left + index * step;
      const spend = spendByDay.get(day);
      let y = baseline;
      if (spend) {
        const known = new Set(SOURCES.map((source) => source.id));
        const parts = SOURCES.map((source) => [source.id, spend.by_source[source.id] || 0]);
        const other = Object.entries(spend.by_source)
          .filter(([source]) => !known.has(source))
          .reduce((sum, [, cost]) => sum + cost, 0);
        parts.push(['other', other]);
        for (const [source, cost] of parts) {
          if (cost <= 0) continue;
          const height = cost * scale;
          y -= height;
          const bar = svgElement('rect', {
            class: 'bar ' + source,
            x: (x + step * 0.1).toFixed(2),
            y: y.toFixed(2),
            width: Math.max(1, step * 0.8).toFixed(2),
            height: Math.max(0.5, height).toFixed(2),
          }, svg);
          const label = SOURCES.find((entry) => entry.id === source);
          svgElement('title', {}, bar).textContent = day + ' ' + (label ? label.label : source) + ': ' + money(cost);
        }
      }
      if (index % Math.ceil(days.length / 6) === 0) {
        const label = svgElement('text', { x: (x + step / 2).toFixed(2), y: CHART.height - 8, 'text-anchor': 'middle' }, svg);
        label.textContent = day.slice(5);
      }
    });
  }

  function fillTable(id, rows) {
    const body = document.querySelector('#' + id + ' tbody');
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

  function sourceLabel(id) {
    const source = SOURCES.find((entry) => entry.id === id);
    return source ? source.label : id;
  }

  function show(usage, report) {
    const month = report.today.slice(0, 7);
    const monthCost = report.days
      .filter((day) => day.day.startsWith(month))
      .reduce((sum, day) => sum + day.cost_usd, 0);
    document.getElementById('today-cost').textContent = money(usage.today.cost_usd);
    document.getElementById('month-cost').textContent = money(monthCost);
    document.getElementById('total-cost').textContent = money(usage.totals.cost_usd);
    document.getElementById('day-count').textContent = String(dayRange(report.first_day, report.today).length);
    drawLegend();
    drawChart(report);
    fillTable('models', report.models.map((model) => [
      [model.model === null ? '(unnamed)' : model.model],
      [count(model.input_tokens), 'num'],
      [count(model.output_tokens), 'num'],
      [count(model.cache_tokens), 'num'],
      [money(model.cost_usd), 'num'],
    ]));
    fillTable('sessions', report.sessions.map((session) => [
      [session.session_id, 'id'],
      [sourceLabel(session.source) + (session.source === 'cursor' ? ' (estimated)' : '')],
      [count(session.events), 'num'],
      [session.last_day],
      [money(session.cost_usd), 'num'],
    ]));
    showStatus(count(usage.totals.events) + ' events · days in ' + report.time_zone, false);
  }

  async function start() {
    const key = takeKey();
    if (!key) {
      showStatus('Open this page from quellmark ("Open Dashboard"): the address carries your key.', true);
      return;
    }
    try {
      const [usage, report] = await Promise.all([
        getJson('/api/usage.php', key),
        getJson('/api/daily.php?days=90', key),
      ]);
      show(usage, report);
    } catch (error) {
      showStatus(error.message, true);
    }
  }

  start();
})();
