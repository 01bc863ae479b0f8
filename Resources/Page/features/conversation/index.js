// A plug-in's conversation kept by the service: reads, follow, epoch and delete (a lazy part), and the
// info card's row that deletes it.
import { h, kv, toast, confirmBox } from '../../kit/dom.js';
import { model, syncNow, mineFor } from '../../core/store.js';
import { act } from '../../core/acts.js';
import { provide, lazyPart } from '../../core/registry.js';

const conv = lazyPart(() => import('./conversation.js'));

for (const name of ['convRead', 'convFollow', 'convEntries', 'convState', 'convMarker', 'convDelete', 'onConvCleared', 'convClearedAt']) provide(name, (...args) => conv.run(name, ...args));

const QUESTION = { title: 'delete this conversation?', body: "This deletes this plugin's conversation everywhere. The plugin stays.", ok: 'delete conversation' };

// Whether the service keeps a conversation of this own plug-in: its marker in the model, or lines read.
function kept(id) {
    const p = (Array.isArray(model.plugins) ? model.plugins : []).find((x) => x && x.publicId === id && x.origin === 'mine');
    const m = p && p.conversation && typeof p.conversation === 'object' ? p.conversation : null;
    return (m && Number(m.count) > 0) || (!!conv.now && conv.now.convEntries(id).length > 0);
}

export async function deleteConversation(id) {
    if (!(await confirmBox({ ...QUESTION, danger: true }))) return { ok: true };
    return act('conv:' + id, 'conv:' + id, async () => {
        const a = await conv.run('convDelete', id);
        if (a && a.ok) { toast('conversation deleted'); syncNow(); }
        return a;
    }, 'deleting…');
}

// The info card's row of the person's own plug-in.
provide('conversationRow', (p) => {
    const own = mineFor(p);
    if (!own || !own.publicId || !kept(own.publicId)) return null;
    return kv('conversation', h('button', { type: 'button', class: 'btn text', id: 'convDelete', 'data-group': 'conv:' + own.publicId, onclick: () => deleteConversation(own.publicId) }, 'delete this conversation'));
});
