// The preset control: "‹", the loaded preset's name (its list), "›" and "save". The knob view mounts it;
// a plug-in screen's own script library carries the same control, so both look and behave alike.
// api: {list(), current(), canSave(), load(id), step(dir), save({name, over}), remove(id), onChange(cb), typing(on)?}

const STYLE = `
.orvek-presets{display:inline-flex;align-items:center;gap:4px;height:var(--opc-size);font:500 calc(var(--opc-size)/2)/1 var(--opc-font,inherit);color:var(--opc-ink)}
.orvek-presets button,.orvek-presets input{height:var(--opc-size);box-sizing:border-box;border:1px solid var(--opc-line);border-radius:var(--opc-radius);background:var(--opc-paper);color:var(--opc-ink);font:inherit;padding:0 8px;cursor:pointer}
.orvek-presets input{cursor:text;width:140px}
.orvek-presets .opc-name{min-width:96px;max-width:220px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;text-align:left}
.orvek-presets button:disabled{opacity:.5;cursor:default}
.orvek-presets .opc-why{color:var(--opc-accent);max-width:260px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.orvek-presets-list{position:fixed;z-index:2147483000;display:flex;flex-direction:column;gap:2px;padding:4px;box-sizing:border-box;overflow:auto;border:1px solid var(--opc-line);border-radius:var(--opc-radius);background:var(--opc-paper);color:var(--opc-ink);font:500 calc(var(--opc-size)/2)/1.3 var(--opc-font,inherit);box-shadow:0 6px 24px rgba(0,0,0,.18)}
.orvek-presets-list button,.orvek-presets-list input{border:0;border-radius:calc(var(--opc-radius) - 2px);background:none;color:inherit;font:inherit;text-align:left;padding:5px 8px;cursor:pointer}
.orvek-presets-list input{border:1px solid var(--opc-line);cursor:text}
.orvek-presets-list .opc-row{display:flex;align-items:center;gap:4px}
.orvek-presets-list .opc-row>button:first-child{flex:1;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.orvek-presets-list .opc-on>button:first-child{color:var(--opc-accent)}
.orvek-presets-list button:hover,.orvek-presets-list button:focus-visible{background:color-mix(in srgb,var(--opc-accent) 14%,transparent);outline:none}
.orvek-presets-list .opc-tabs{display:flex;gap:2px}
.orvek-presets-list .opc-tabs .on{color:var(--opc-accent)}
.orvek-presets-list .opc-empty,.orvek-presets-list .opc-ask{padding:5px 8px;opacity:.8}
@media (prefers-reduced-motion:no-preference){.orvek-presets-list{animation:opc-in .12s ease-out}@keyframes opc-in{from{opacity:0;transform:translateY(-2px)}}}
`;

const LIGHT = ['#1d1d1f', '#f6f6f6', '#c9c9ce', '#3a6df0'];
const DARK = ['#f2f2f2', '#2b2b2d', '#4a4a4f', '#7aa2ff'];
const NAMES = [['--ink', '--text', '--fg'], ['--paper', '--bg', '--background'], ['--rule', '--line', '--border'], ['--signal', '--accent', '--highlight']];
const clip = (t, n) => String(t ?? '').slice(0, n);

function el(doc, tag, attrs = {}, ...kids) {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
        if (v === null || v === undefined || v === false) continue;
        if (k === 'text') e.textContent = v;
        else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
        else e.setAttribute(k, v === true ? '' : String(v));
    }
    for (const k of kids.flat()) if (k) e.append(k);
    return e;
}

export function orvekPresetControl(root, api, options = {}) {
    const doc = root.ownerDocument || document;
    const win = doc.defaultView || window;
    if (!doc.getElementById('orvek-presets-style')) doc.head.appendChild(el(doc, 'style', { id: 'orvek-presets-style', text: STYLE }));
    const within = options.within || null;
    const canSaveShown = () => options.save !== false && !!api.canSave();
    const box = el(doc, 'div', { class: 'orvek-presets', 'data-part': 'presets', 'data-kind': 'presets', role: 'group', 'aria-label': 'presets' });
    let mode = 'idle', busy = false, why = '', list = null, tab = '', search = '', asking = null, savedUntil = 0, field = null;

    const colours = () => {
        const cs = win.getComputedStyle(box);
        const dark = doc.documentElement.dataset.theme === 'dark' || doc.documentElement.classList.contains('dark');
        const base = dark ? DARK : LIGHT;
        const own = NAMES.map((names, i) => names.map((n) => cs.getPropertyValue(n).trim()).find(Boolean) || base[i]);
        return { ink: own[0], paper: own[1], line: own[2], accent: own[3], font: cs.fontFamily };
    };
    const paint = (node) => {
        const c = colours();
        node.style.setProperty('--opc-ink', c.ink); node.style.setProperty('--opc-paper', c.paper);
        node.style.setProperty('--opc-line', c.line); node.style.setProperty('--opc-accent', c.accent);
        node.style.setProperty('--opc-radius', (options.radius || 6) + 'px'); node.style.setProperty('--opc-size', (options.size || 26) + 'px');
        node.style.setProperty('--opc-font', c.font);
    };

    const current = () => api.current() || null;
    const items = () => (api.list() || []).filter((i) => i && typeof i.id === 'string');
    const dirty = () => { const c = current(); return !!(c && (c.dirty || c.missing)); };
    const ownLoaded = () => { const c = current(); return !!(c && !c.factory && c.id !== 'init' && !c.missing); };

    function draw() {
        paint(box);
        const c = current();
        const many = items().length >= 2;
        const kids = [];
        if (mode === 'idle' || mode === 'list') {
            if (many) kids.push(el(doc, 'button', { type: 'button', class: 'opc-prev', 'aria-label': 'previous preset', text: '‹', disabled: busy, onclick: () => api.step(-1) }));
            kids.push(el(doc, 'button', { type: 'button', class: 'opc-name', title: 'presets', 'aria-haspopup': 'listbox', 'aria-expanded': String(mode === 'list'),
                text: clip((c && c.name) || 'init', 60) + (dirty() ? ' *' : ''), onclick: () => (mode === 'list' ? closeList() : openList()) }));
            if (many) kids.push(el(doc, 'button', { type: 'button', class: 'opc-next', 'aria-label': 'next preset', text: '›', disabled: busy, onclick: () => api.step(1) }));
            if (canSaveShown()) kids.push(el(doc, 'button', { type: 'button', class: 'opc-save', title: 'save a preset', disabled: busy, text: Date.now() < savedUntil ? 'saved' : 'save', onclick: startSave }));
        } else if (mode === 'naming') {
            field = el(doc, 'input', { type: 'text', class: 'opc-field', placeholder: 'preset name', maxlength: 60, 'aria-label': 'preset name', disabled: busy });
            field.value = clip(nameDraft, 60);
            field.addEventListener('input', () => { nameDraft = field.value; });
            field.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); save(false); } else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); leave(); } });
            field.addEventListener('focus', () => api.typing && api.typing(true));
            field.addEventListener('blur', () => api.typing && api.typing(false));
            kids.push(field, el(doc, 'button', { type: 'button', class: 'opc-save', text: 'save', disabled: busy, onclick: () => save(false) }));
        } else if (mode === 'choosing') {
            kids.push(el(doc, 'button', { type: 'button', class: 'opc-over', title: 'save over this preset', text: 'save', disabled: busy, onclick: () => save(true) }),
                el(doc, 'button', { type: 'button', class: 'opc-new', title: 'save as a new preset', text: 'save as new', disabled: busy, onclick: () => { mode = 'naming'; nameDraft = copyName(); draw(); focusField(); } }));
        }
        if (why) kids.push(el(doc, 'span', { class: 'opc-why', role: 'status', title: why, text: why }));
        box.replaceChildren(...kids);
        if (mode === 'list') drawList();
    }
    let nameDraft = '';
    const copyName = () => (ownLoaded() ? clip(current().name + ' copy', 60) : '');
    const focusField = () => setTimeout(() => { if (field) { field.focus(); field.select(); } }, 0);
    function startSave() {
        why = '';
        closeList();
        mode = ownLoaded() && dirty() ? 'choosing' : 'naming';
        nameDraft = copyName();
        draw();
        if (mode === 'naming') focusField();
    }
    function leave() { mode = 'idle'; why = ''; field = null; if (api.typing) api.typing(false); draw(); }
    async function save(over) {
        if (busy) return;
        busy = true; draw();
        let r;
        try { r = await api.save({ name: over ? '' : nameDraft, over }); } catch { r = { saved: false, error: '' }; }
        busy = false;
        if (r && r.saved) { mode = 'idle'; why = ''; savedUntil = Date.now() + 1500; setTimeout(draw, 1550); if (api.typing) api.typing(false); }
        else why = clip((r && r.error) || 'That did not save.', 200);
        draw();
        if (mode === 'naming') focusField();
    }

    // The list, drawn at the end of the document so that no panel clips it.
    function openList() { mode = 'list'; search = ''; asking = null; const c = current(); tab = c && !c.factory && c.id !== 'init' ? 'yours' : items().some((i) => i.factory && i.id !== 'init') ? 'factory' : 'yours'; draw(); }
    function closeList() { if (list) { list.remove(); list = null; } if (mode === 'list') { mode = 'idle'; draw(); } }
    function drawList() {
        if (!list) { list = el(doc, 'div', { class: 'orvek-presets-list', role: 'listbox', 'aria-label': 'presets' }); doc.body.appendChild(list); list.addEventListener('keydown', listKeys); }
        paint(list);
        const all = items();
        const own = all.filter((i) => !i.factory);
        const factory = all.filter((i) => i.factory && i.id !== 'init');
        const kids = [];
        let searchField = null;
        if (all.length >= 5) {
            searchField = el(doc, 'input', { type: 'search', placeholder: 'search presets', maxlength: 60, 'aria-label': 'search presets' });
            searchField.value = search;
            searchField.addEventListener('input', () => { search = clip(searchField.value, 60); drawList(); const f = list && list.querySelector('input'); if (f) { f.focus(); f.setSelectionRange(f.value.length, f.value.length); } });
            searchField.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); const first = list.querySelector('.opc-row > button'); if (first) first.click(); } });
            kids.push(searchField);
        }
        const q = search.trim().toLowerCase();
        let shown;
        if (q) shown = all.filter((i) => i.name.toLowerCase().includes(q));
        else {
            if (own.length && factory.length) kids.push(el(doc, 'div', { class: 'opc-tabs', role: 'tablist' },
                ['factory', 'yours'].map((t) => el(doc, 'button', { type: 'button', role: 'tab', class: t === tab ? 'on' : '', 'aria-selected': String(t === tab), text: t, onclick: () => { tab = t; drawList(); } }))));
            const group = own.length && factory.length ? (tab === 'yours' ? own : factory) : own.length ? own : factory;
            shown = [all.find((i) => i.id === 'init') || { id: 'init', name: 'init', factory: true }, ...group];
        }
        const c = current();
        for (const it of shown) {
            const on = c ? c.id === it.id : it.id === 'init';
            if (asking === it.id) {
                kids.push(el(doc, 'div', { class: 'opc-row opc-asking' }, el(doc, 'span', { class: 'opc-ask', text: 'Delete "' + clip(it.name, 60) + '"?' }),
                    el(doc, 'button', { type: 'button', text: 'delete', onclick: () => remove(it.id) }), el(doc, 'button', { type: 'button', text: 'cancel', onclick: () => { asking = null; drawList(); } }),
                    askWhy ? el(doc, 'span', { class: 'opc-why', text: askWhy }) : null));
                continue;
            }
            kids.push(el(doc, 'div', { class: 'opc-row' + (on ? ' opc-on' : ''), role: 'option', 'aria-selected': String(on) },
                el(doc, 'button', { type: 'button', text: clip(it.name, 60), onclick: () => { api.load(it.id); closeList(); } }),
                !it.factory && canSaveShown() ? el(doc, 'button', { type: 'button', class: 'opc-del', 'aria-label': 'delete ' + clip(it.name, 60), text: 'delete', onclick: () => { asking = it.id; askWhy = ''; drawList(); } }) : null));
        }
        if (!shown.length) kids.push(el(doc, 'div', { class: 'opc-empty', text: 'No presets match.' }));
        list.replaceChildren(...kids);
        place();
    }
    let askWhy = '';
    async function remove(id) {
        let r;
        try { r = await api.remove(id); } catch { r = { deleted: false }; }
        if (r && r.deleted) { asking = null; askWhy = ''; } else askWhy = clip((r && r.error) || 'That was not deleted.', 200);
        if (list) drawList();
    }
    function listKeys(ev) {
        const rows = [...list.querySelectorAll('.opc-row > button:first-child, input')];
        const at = rows.indexOf(doc.activeElement);
        if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); if (asking) { asking = null; drawList(); } else { closeList(); box.querySelector('.opc-name')?.focus(); } }
        else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') { ev.preventDefault(); const n = rows[(at + (ev.key === 'ArrowDown' ? 1 : -1) + rows.length) % rows.length]; if (n) n.focus(); }
    }
    function place() {
        if (!list) return;
        const r = box.getBoundingClientRect();
        const b = within ? within.getBoundingClientRect() : { left: 0, top: 0, right: win.innerWidth, bottom: win.innerHeight };
        const left0 = b.left + 4, right0 = b.right - 4, top0 = b.top + 4, bottom0 = b.bottom - 4;
        const below = bottom0 - r.bottom - 4, above = r.top - 4 - top0;
        const down = below >= 160 || below >= above;
        const width = Math.max(120, Math.min(280, right0 - left0));
        const height = Math.max(60, down ? below : above);
        list.style.width = width + 'px';
        list.style.maxHeight = height + 'px';
        list.style.left = Math.max(left0, Math.min(r.left, right0 - width)) + 'px';
        if (down) { list.style.top = (r.bottom + 4) + 'px'; list.style.bottom = ''; }
        else { list.style.top = ''; list.style.bottom = (win.innerHeight - r.top + 4) + 'px'; }
    }

    const outside = (ev) => {
        const t = ev.target;
        if (box.contains(t) || (list && list.contains(t))) return;
        if (list) closeList();
        if (mode === 'naming' || mode === 'choosing') leave();
    };
    const keys = (ev) => {
        if (ev.target && ev.target.tagName === 'INPUT') return;
        if (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') { ev.preventDefault(); if (mode === 'idle' || mode === 'list') api.step(ev.key === 'ArrowRight' ? 1 : -1); }
        else if (ev.key === 'Escape' && mode !== 'idle') { ev.preventDefault(); ev.stopPropagation(); if (mode === 'list') closeList(); else leave(); }
    };
    const away = () => closeList();
    box.addEventListener('keydown', keys);
    doc.addEventListener('pointerdown', outside, true);
    win.addEventListener('blur', away);
    win.addEventListener('resize', place);
    const off = api.onChange ? api.onChange(() => { if (!busy) draw(); }) : null;
    draw();
    root.appendChild(box);
    return {
        el: box,
        close() { closeList(); if (mode !== 'idle') leave(); },
        refresh() { if (!busy && mode === 'idle') draw(); },
        destroy() {
            closeList();
            box.remove();
            doc.removeEventListener('pointerdown', outside, true);
            win.removeEventListener('blur', away);
            win.removeEventListener('resize', place);
            if (typeof off === 'function') off();
        },
    };
}
