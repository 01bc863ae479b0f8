// The test screen of fine-tune's tests: named knobs of one kind with SVG faces, an "orvek-parts"
// declaration, a title, a legend that shows a parameter's name, a word the screen's script writes and a
// word it paints itself (see-through text over its canvas).
const KNOB = (x, name, label, param) => `<div class="knob" data-part="${name}" data-kind="knob" data-param="${param}" style="left:${x}px">
<svg width="60" height="60" viewBox="0 0 60 60"><circle cx="30" cy="30" r="26" fill="#223" stroke="var(--part-ring)" stroke-width="4"/><line x1="30" y1="30" x2="30" y2="8" stroke="#fff" stroke-width="3"/></svg>
<div data-text>${label}</div></div>`;
export const SCREEN = `<!doctype html><html><head><meta charset="utf-8">
<style>:root { --accent: #ff8800; --bg: #101820; } body { margin: 0; background: var(--bg); color: #e0e0e0; font: 14px sans-serif; }
.knob { position: absolute; top: 110px; width: 80px; height: 96px; text-align: center; --part-ring: #ff8800; }
#legend { position: absolute; left: 30px; top: 250px; } #readout { position: absolute; left: 200px; top: 250px; }</style>
<script type="application/json" id="orvek-parts">{"kinds": {"knob": {"label": "Knobs", "props": {"ring": {"type": "color", "label": "Ring"}}}}, "parts": {"cutoff": {"label": "Cutoff knob"}}, "vars": {"--accent": {"label": "Accent"}}}</script>
</head><body><h1 id="title" style="position:absolute;left:30px;top:16px;margin:0;font-size:24px">Filter Screen</h1>
${KNOB(33, 'cutoff', 'Cutoff', 0)}${KNOB(163, 'reso', 'Resonance', 1)}${KNOB(293, 'drive', 'Drive', 2)}
<span id="legend">Cutoff</span><span id="readout"></span>
<canvas id="art" width="120" height="40" style="position:absolute;left:420px;top:10px"></canvas><span id="brand" style="position:absolute;left:430px;top:20px;color:transparent">Warm Box</span>
<script>
window.turns = 0;
document.querySelectorAll('.knob').forEach(function (k) { k.addEventListener('pointerdown', function () { window.turns++; }); });
document.getElementById('readout').textContent = 'level 0.50';
window.send = function (m) { parent.postMessage(m, '*'); };
send({ type: 'ready' });
</script></body></html>`;
export const MANIFEST = JSON.stringify({ spec: 0, id: 'test.page.tune', name: 'Tune', type: 'effect', ui: 'ui.html',
    params: [{ id: 0, name: 'Cutoff' }, { id: 1, name: 'Resonance' }, { id: 2, name: 'Drive' }] });


// Fine-tune's panel mounted beside the shown screen, in a fixed host of its own (made once), for the
// session; waits for its first row. root: the page's root address ("./" when the page is the page).
export async function mountTune(page, root, session, css = '') {
    await page.evaluate(async ([r, s, more]) => {
        let host = document.getElementById('tuneHost');
        if (!host) {
            host = document.createElement('div');
            host.id = 'tuneHost';
            host.style.cssText = 'position:fixed;right:0;top:0;bottom:0;width:360px;background:var(--paper);z-index:50;overflow:auto;' + more;
            document.body.appendChild(host);
        }
        window.__session = s;
        await (await import(r + 'core/registry.js')).invoke('mountFineTune', host, s);
    }, [root, session, css]);
    await page.waitForSelector('#tuneHost .tune-row', { timeout: 10000 });
}
