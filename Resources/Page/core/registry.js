// What the features add to the page, registered by their index.js before start-up and read by core and
// main.js: views, bridge handlers (reactions to native events), contribution points (ordered lists of
// functions a point runs) and named actions a lower layer asks for without importing their feature.

// The views in #main, drawn in the order they were registered.
export const views = [];
// {id: 'view-plugin', draw(), shows(): whether showTab draws it, repaints(): whether the render pass does,
// load(): a view drawn by a lazy part loads it (the start-up waits for the views it shows first)}
export function registerView(view) { views.push(view); }
export const shownViewsLoaded = () => Promise.all(views.filter((v) => v.load && v.shows()).map((v) => v.load()));

// Native events: several handlers may take one event, in the order they were registered. A reaction
// may change stores and ask for the render pass; a stream (meters, notes, build logs, chat tokens,
// agent activity) comes many times a second and updates only its own nodes.
const handlers = new Map();
function listen(event, handler, stream) {
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push({ handler, stream });
}
export const onNative = (event, handler) => listen(event, handler, false);
export const onStream = (event, handler) => listen(event, handler, true);
export const nativeEvents = () => [...handlers.keys()];
export const nativeHandlers = (event) => handlers.get(event) || [];

// Contribution points: a point runs every function given to it, in order.
const points = new Map();
export function contribute(point, fn) {
    if (!points.has(point)) points.set(point, []);
    points.get(point).push(fn);
}
export function runPoint(point, ...args) { for (const fn of points.get(point) || []) fn(...args); }

// Named actions: one feature provides each; asking for one nobody provided does nothing.
const actions = new Map();
export function provide(name, fn) {
    if (actions.has(name)) throw new Error('two providers of ' + name);
    actions.set(name, fn);
}
export const provided = (name) => actions.has(name);
export function invoke(name, ...args) {
    const fn = actions.get(name);
    return fn ? fn(...args) : undefined;
}

// A feature's lazy part: a module the first drawing does not need. It loads once the page is ready, or
// earlier when the start-up shows a view it draws (`load`), so that the first drawing waits for no other
// module. `run` calls one of its functions, at once when it is loaded, else when it is (calls made
// meanwhile run in the order they were made); `ready` is the module once it is loaded, without loading
// it before the page is ready; `now` is the module once it is loaded, else null.
let partsOpen = false;
const partsWaiting = [];
// The page is ready: the parts asked for so far load now, later ones at once.
export function openLazyParts() {
    partsOpen = true;
    for (const go of partsWaiting.splice(0)) go();
}

export function lazyPart(load) {
    let loading = null;
    let asked = null;
    let release = null;
    const part = {
        now: null,
        load: () => {
            if (!loading) { loading = load().then((m) => { part.now = m; return m; }); release?.(); }
            return loading;
        },
        ready: () => loading || asked || (asked = partsOpen ? part.load()
            : new Promise((r) => { release = r; partsWaiting.push(r); }).then(() => part.load())),
        run: (name, ...args) => (part.now ? part.now[name](...args) : part.ready().then((m) => m[name](...args))),
    };
    return part;
}
