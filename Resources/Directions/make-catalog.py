#!/usr/bin/env python3
"""Writes directions.json, the design-direction catalogue embedded in the program.
Edit the prose here and run: python3 make-catalog.py"""
import json, os

STYLE_KEYS = ["font-display", "font-text", "font-mono", "radius", "stroke", "depth", "grain", "label-case", "density", "motion"]

D = []
def d(id, name, scheme, fonts, fits, style, when, palette, note, controls, layout, texture, motion, avoid):
    t = {"display": fonts[0], "text": fonts[1]}
    if len(fonts) > 2:
        t["mono"] = fonts[2]
    t["note"] = note
    D.append({"id": id, "name": name, "fits": fits, "when": when, "scheme": scheme, "palette": palette,
              "type": t, "controls": controls, "layout": layout, "texture": texture, "motion": motion,
              "avoid": avoid, "style": dict(zip(STYLE_KEYS, style))})

d("tape-machine", "worn tape machine", "either", ["Fraunces", "IBM Plex Sans"],
  ["tape", "saturat", "warm", "lofi", "lo-fi", "wow", "flutter", "echo", "vintage", "analog", "cassette", "reel", "hiss", "drive"],
  ["Fraunces", "IBM Plex Sans", "IBM Plex Sans", "3px", "1.5px", "inset", "0.05", "upper", "roomy", "300ms"],
  "Something that smears, warms or wobbles the sound the way old tape and its electronics did.",
  "Oxide browns, faded cream enamel, dark walnut. Everything low in saturation except ONE lamp colour: VU amber or a red record lamp. In dark mode the body is deep brown, never black.",
  "the name in Fraunces like a badge on the faceplate; labels in IBM Plex Sans condensed capitals, small and spaced; values in tabular figures",
  "Skirted or chicken-head knobs with a printed pointer line and tick scale around them; a VU needle meter with a printed dB arc; flip toggles for modes; reels or a capstan that turn while audio plays.",
  "A faceplate: meters across the top, a row of knobs below, a strip of toggles at the bottom; screws or rails at the edges frame it.",
  "Faint paint grain and soft inset shadows under knobs; a hairline groove around the meter window.",
  "Needle ballistics (fast up, slow fall, about 300 ms); reels turn with the level; nothing else moves.",
  "wood panels, fake gold, distressed-grunge filters")

d("console", "studio console strip", "either", ["Big Shoulders", "IBM Plex Sans"],
  ["eq", "equal", "compress", "channel", "strip", "mix", "bus", "glue", "console", "preamp", "gate", "dynamics", "mastering", "parametric"],
  ["Big Shoulders", "IBM Plex Sans", "JetBrains Mono", "2px", "1px", "flat", "0", "upper", "dense", "0ms"],
  "A tool that shapes a track the way one strip of a mixing desk does: tone, level and dynamics, set quickly and read at a glance.",
  "Desk grey or off-white metal with colour-coded knob caps (one hue per section: blue for EQ, red for dynamics, green for output). In dark mode the strip is charcoal and the caps keep their hues.",
  "section names in Big Shoulders capitals, tall and tight like stencilled desk legends; labels in IBM Plex Sans; values in JetBrains Mono",
  "Small dense knobs with coloured caps and a white index line; illuminated square push buttons for in/out and modes; a gain-reduction meter of LED segments; a slim fader for output.",
  "A vertical or horizontal strip split into labelled sections separated by thin rules; the signal flows in reading order from input to output.",
  "Flat printed surfaces, crisp 1 px rules between sections, no shadows except a faint lip under each button.",
  "Meters move at once and fall back fast; buttons light without a fade; no decorative animation.",
  "glossy 3D knobs, brushed-metal photographs, rainbow gradients")

d("lab-instrument", "lab instrument", "either", ["Space Grotesk", "Space Grotesk", "JetBrains Mono"],
  ["analy", "scope", "spectrum", "meter", "measure", "tuner", "phase", "filter", "precise", "utility", "test", "oscillo", "sweep", "correlat"],
  ["Space Grotesk", "Space Grotesk", "JetBrains Mono", "4px", "1px", "bezel", "0", "lower", "dense", "200ms"],
  "A plug-in that measures, shows or precisely shapes the signal, where reading a value matters more than character.",
  "Instrument grey with a near-black display window and one trace colour (phosphor green or signal cyan); warning states in amber. In light mode the case is pale grey and the display stays dark.",
  "headings and labels in Space Grotesk, small and lower-case like a manual; every number in JetBrains Mono with units beside it",
  "A large plot window with a graticule (spectrum, scope or curve) that the person can drag handles on; stepped rotary encoders with numeric readouts; small rocker switches for ranges.",
  "The display dominates the top two thirds; a calibrated control row below, each control with its value and unit printed under it.",
  "A recessed bezel around the display, matte case, fine grid lines at low contrast inside the plot.",
  "Traces redraw smoothly at the audio rate; readouts update about five times a second; handles ease in about 200 ms.",
  "skeuomorphic screws everywhere, neon glow, playful shapes")

d("modular", "modular module", "either", ["Space Mono", "IBM Plex Sans"],
  ["modular", "eurorack", "oscillat", "lfo", "envelope", "random", "sample and hold", "clock", "voltage", "patch", "experimental", "mod"],
  ["Space Mono", "IBM Plex Sans", "Space Mono", "2px", "1px", "flat", "0.03", "upper", "dense", "0ms"],
  "A sound source or modulator that feels like one module of a patchable synthesiser rack.",
  "Bare aluminium or black panel paint with white silkscreen, plus one accent per function (orange for outputs, blue for inputs). In dark mode the panel is black with cream legends.",
  "the module name in Space Mono capitals at the top of the panel; labels in IBM Plex Sans, tiny and spaced; values in Space Mono",
  "Small knurled knobs and trimmers, jack-like circles that mark inputs and outputs, slide switches with two or three positions, single LEDs that blink with rates and gates.",
  "A tall narrow panel read from top to bottom: controls in a tidy grid, jacks clustered at the bottom, mounting holes at the corners.",
  "Flat printed panel with slight grain, thin outline boxes grouping related controls, no depth beyond a hairline edge.",
  "LEDs blink on the beat of rates and envelopes; knobs snap without easing; nothing else moves.",
  "cables drawn across the controls, photorealistic hardware, gradients")

d("groovebox", "groovebox", "either", ["Big Shoulders", "Space Grotesk"],
  ["drum", "beat", "sequenc", "step", "pattern", "groove", "pad", "kit", "808", "909", "percussion", "rhythm", "arp", "gate"],
  ["Big Shoulders", "Space Grotesk", "JetBrains Mono", "4px", "1px", "soft", "0", "upper", "dense", "60ms"],
  "A rhythmic instrument or effect built around steps, pads and patterns that a person plays with their fingers.",
  "A light or dark plastic body with rubber-pad greys and a row of bold function colours (orange, yellow, red) on the step keys. In dark mode the body is graphite and the pads glow softly when hit.",
  "the name in Big Shoulders capitals like a printed model badge; labels in Space Grotesk; step numbers and tempo in JetBrains Mono",
  "A row of 16 square step keys with small lights; big soft pads that flash when hit; endless encoders with a short value bar; a tempo readout.",
  "Steps across the bottom, pads or voice selectors on the left, a small display and encoders top right; everything aligned to one grid.",
  "Soft shadows under pads and keys so they look pressable; subtle rounded corners; matte plastic.",
  "Step lights chase the playhead; pads flash for about 60 ms on each hit; no other movement.",
  "photographic rubber textures, tiny text, crowded menus")

d("soft-clay", "soft and rounded", "light", ["Unbounded", "Nunito"],
  ["soft", "gentle", "simple", "friendly", "chorus", "warm", "chill", "smooth", "easy", "beginner", "cute", "dreamy", "pad"],
  ["Unbounded", "Nunito", "Nunito", "999px", "0px", "clay", "0", "lower", "airy", "220ms spring"],
  "A friendly effect or instrument with few controls that should feel calm and inviting to anyone.",
  "Pastel clay tones: peach, mint, lilac, butter yellow on a warm off-white. Shadows are tinted with the surface colour, never grey. One slightly stronger tone marks the main control.",
  "the name in Unbounded, round and wide, lower-case; labels in Nunito; values in Nunito with tabular figures",
  "Big pill-shaped sliders and puffy round knobs that look pressed out of clay; a single large main dial; toggles shaped like soft pills.",
  "Few controls with lots of room: one hero control in the middle, two or three helpers around it, labels under each.",
  "Clay depth: a soft outer shadow below and a light inner highlight above every shape; no outlines.",
  "Springy easing of about 220 ms on every change; shapes squash a little when pressed.",
  "sharp corners, thin strokes, dense grids, black")

d("toy", "toy instrument", "light", ["Bungee", "Nunito"],
  ["toy", "fun", "playful", "silly", "kid", "bitcrush", "crush", "cartoon", "bouncy", "wobble", "squeak", "game"],
  ["Bungee", "Nunito", "Nunito", "16px", "3px", "offset", "0", "upper", "roomy", "160ms bounce"],
  "A playful effect or instrument that should make people smile, with big obvious controls and a sense of humour.",
  "Primary toy colours: tomato red, sunshine yellow, sky blue and grass green on white plastic, with thick dark-navy outlines. Colours stay flat and bright.",
  "the name in Bungee capitals like a sticker on the box; labels in Nunito bold; values in Nunito",
  "Chunky knobs with a fat pointer, big round buttons, sliders with a ball handle; every control outlined in a thick dark stroke with an offset shadow.",
  "A toy casing with rounded corners, a speaker grille or a face made of the main controls, a few big controls spread out generously.",
  "Offset hard shadows (a few pixels down and right), thick outlines, stickers and dots as decoration.",
  "Bouncy easing of about 160 ms; buttons pop when pressed; a small wobble on the main control while sound plays.",
  "subtle greys, thin text, realism, serious meters")

d("brutalist", "brutalist", "either", ["Bricolage Grotesque", "Space Mono"],
  ["distort", "fuzz", "harsh", "noise", "industrial", "aggressive", "techno", "clip", "destroy", "overdrive", "loud", "raw", "rectif"],
  ["Bricolage Grotesque", "Space Mono", "Space Mono", "0px", "3px", "flat", "0", "upper", "dense", "0ms"],
  "A loud, raw effect (distortion, fuzz, clipping, noise) whose screen should be as blunt as its sound.",
  "Black, white and one warning colour (safety yellow, hazard red or acid green), used in big flat blocks. In light mode the page is white with black blocks; in dark mode the reverse.",
  "the name huge in Bricolage Grotesque capitals, cropped by the edge if it must; labels and values in Space Mono",
  "Square knobs or plain bars with thick strokes, heavy rectangular buttons that invert when on, a big blunt level bar.",
  "A hard grid of heavy blocks with thick rules between them; the main control takes the biggest block.",
  "Flat colour, thick 3 px borders, no shadows, no gradients; at most a raw halftone or scanline block.",
  "Instant changes, no easing; the level bar jumps; the warning colour flashes on clipping.",
  "rounded corners, soft shadows, pastel colours, decoration for its own sake")

d("sketchbook", "sketchbook", "light", ["Caveat", "Space Mono"],
  ["sketch", "hand", "quirky", "creative", "doodle", "lofi", "lo-fi", "notebook", "odd", "experimental", "granular", "texture", "weird"],
  ["Caveat", "Caveat", "Space Mono", "0px", "2px", "flat", "0.08", "lower", "roomy", "600ms draw"],
  "A quirky or experimental plug-in that should feel handmade, like an idea drawn in a notebook.",
  "Paper white or squared-paper cream, pencil graphite, blue ballpoint ink and one highlighter colour (yellow or pink) for what matters.",
  "the name and labels in Caveat as handwriting; values in Space Mono like numbers typed onto the page",
  "Knobs drawn as wobbly circles with a pencil line, sliders as hand-ruled lines with a scribbled handle, buttons as boxes that get ticked.",
  "A notebook page: controls placed like sketches with arrows and small notes between them, a margin line on the left.",
  "Paper grain, slightly uneven strokes, a squared or lined background at very low contrast.",
  "Lines draw themselves in when the screen opens (about 600 ms); values change with a quick scribble; otherwise still.",
  "clean vector perfection, glossy surfaces, drop shadows")

d("neon", "neon night", "dark", ["Unbounded", "Space Grotesk"],
  ["synth", "lead", "arp", "retro", "80s", "synthwave", "shimmer", "bright", "neon", "club", "night", "supersaw"],
  ["Unbounded", "Space Grotesk", "JetBrains Mono", "10px", "2px", "glow", "0", "upper", "roomy", "120ms flicker"],
  "A bright synthesiser or a shiny effect made for the club and the late-night retro sound.",
  "Deep night blue or violet-black with two neon tubes: hot magenta and electric cyan. Glows are coloured light, never white. Use the neon only on lines and values, not on big areas.",
  "the name in Unbounded capitals like a lit sign; labels in Space Grotesk; values in JetBrains Mono with a soft glow",
  "Ring knobs whose arc lights up as the value rises, glowing slider tracks, buttons that light like a tube when on.",
  "A dark stage: a glowing title at the top, controls in one or two rows, a horizon line or grid as the background.",
  "Glow around strokes (a soft blur of the same colour), a faint perspective grid, no surface texture.",
  "Lights flicker on in about 120 ms when the screen opens; arcs follow values at once; a slow pulse on the title with the beat.",
  "daylight colours, paper textures, more than two neon colours")

d("print", "paper and print", "light", ["Instrument Serif", "IBM Plex Sans", "Space Mono"],
  ["reverb", "delay", "elegant", "editorial", "subtle", "clean", "gentle", "plate", "room", "space", "classic"],
  ["Instrument Serif", "IBM Plex Sans", "Space Mono", "0px", "1px", "flat", "0.06", "lower", "airy", "150ms"],
  "A refined, subtle effect (a reverb, a delay, a gentle tone shaper) that should read like a well-set page.",
  "Uncoated paper white, ink black and one spot colour as in two-colour printing (vermilion, ultramarine or forest green). In dark mode the paper becomes deep ink and the text warm white.",
  "the name in Instrument Serif, large and elegant; labels in IBM Plex Sans small caps; values in Space Mono",
  "Thin ring knobs with printed tick marks, hairline sliders, text buttons that underline when on; a single small graph drawn in the spot colour.",
  "An editorial page: a large title, generous margins, controls set on a clear column grid with captions.",
  "Paper grain at low strength, hairline rules, no shadows.",
  "Calm fades of about 150 ms; nothing loops; the graph redraws gently.",
  "glow, heavy shadows, more than one accent colour, crowded layouts")

d("glass", "frosted glass", "either", ["Instrument Serif", "Space Grotesk"],
  ["ambient", "space", "spatial", "reverb", "shimmer", "stereo", "wide", "widen", "airy", "atmos", "cloud", "modern", "pad", "granular"],
  ["Instrument Serif", "Space Grotesk", "JetBrains Mono", "14px", "1px", "blur", "0.02", "lower", "airy", "1200ms drift"],
  "A spacious, airy effect or pad that spreads the sound wide and should feel light and modern.",
  "Frosted panes over a soft gradient of sky colours (dawn pink to pale blue, or deep teal to violet in dark mode); white at low opacity for the glass; one clear accent for values.",
  "the name in Instrument Serif, light and large; labels in Space Grotesk; values in JetBrains Mono",
  "Translucent cards holding thin ring knobs and slim sliders; a stereo field drawn as a soft cloud of points; toggles as small glass pills.",
  "Floating glass cards over the background, one main card with the key controls, lighter cards for the rest.",
  "Background blur behind the cards, a 1 px light edge on each pane, a very faint grain.",
  "The background gradient drifts slowly (over about 1200 ms per step); points in the stereo cloud float with the sound.",
  "hard black outlines, heavy textures, busy patterns")

d("mono", "minimal monochrome", "either", ["JetBrains Mono", "JetBrains Mono"],
  ["gain", "limit", "utility", "clean", "transparent", "master", "loudness", "meter", "trim", "phase", "simple", "precise"],
  ["JetBrains Mono", "JetBrains Mono", "JetBrains Mono", "0px", "1px", "flat", "0", "lower", "airy", "0ms"],
  "A transparent utility (gain, limiting, metering, phase) where the screen should disappear behind the numbers.",
  "Pure greyscale: near-white and near-black with three greys between; colour only for a clip warning in red.",
  "everything in JetBrains Mono: the name small and lower-case, labels in a lighter grey, values in the strongest weight",
  "Numeric fields the person drags up and down, thin horizontal bars for levels, square checkboxes for switches.",
  "One column of label and value rows aligned on a strict grid, a meter strip at one side, plenty of empty space.",
  "None: flat fills and 1 px lines only.",
  "Numbers change instantly; meters move without easing; nothing else moves.",
  "colour accents, rounded shapes, icons, decoration")

d("botanical", "botanical", "either", ["Fraunces", "Nunito"],
  ["organic", "nature", "evolv", "grow", "bloom", "lush", "field", "forest", "ambient", "drone", "granular", "chorus", "breath", "earth"],
  ["Fraunces", "Nunito", "JetBrains Mono", "999px", "1.5px", "soft", "0.04", "lower", "roomy", "2000ms sway"],
  "An evolving, organic sound (a drone, a slow chorus, a granular texture) that should feel alive and grown.",
  "Leaf greens, moss, clay and petal pink on a warm linen ground; in dark mode a deep forest green with pale sage text.",
  "the name in Fraunces, soft and lower-case; labels in Nunito; values in JetBrains Mono, small",
  "Round knobs like seed pods with a leaf-shaped pointer, vine-like slider tracks, buttons shaped as pebbles; a drawing of a plant or stem that grows with the main control.",
  "Controls scattered along a gentle curve like plants in a bed, the main control as the largest bloom.",
  "Soft shadows, a linen or paper grain, botanical line drawings at low contrast in the background.",
  "Leaves and stems sway slowly (about 2000 ms per cycle) with the sound; changes ease in gently.",
  "hard grids, metallic surfaces, neon colours")

d("arcade", "arcade", "dark", ["Bungee", "Silkscreen"],
  ["8-bit", "8bit", "chip", "bitcrush", "crush", "game", "pixel", "retro", "arcade", "square", "nes", "gameboy", "downsampl"],
  ["Bungee", "Silkscreen", "Silkscreen", "0px", "2px", "flat", "0", "upper", "dense", "steps(4)"],
  "A chiptune instrument or a bit-crushing, downsampling effect with the spirit of old game machines.",
  "A black screen with a small fixed palette of saturated game colours (red, yellow, cyan, magenta, green); every colour flat, no blends.",
  "the name in Bungee capitals like a cabinet marquee; labels and values in Silkscreen pixel type",
  "Pixel-drawn knobs with eight positions, chunky square buttons, segmented bars like health meters, a score-style readout.",
  "A game screen: a title at the top, controls arranged like a menu or a level, a status line at the bottom.",
  "Hard pixel edges, scanlines at very low strength, no blur or smooth shadows.",
  "Everything moves in steps (four frames per change); a blinking cursor marks the control in use.",
  "smooth gradients, anti-aliased curves, realistic materials")

d("blueprint", "blueprint", "either", ["Space Mono", "Space Grotesk"],
  ["multiband", "crossover", "split", "rout", "matrix", "network", "feedback", "diffus", "allpass", "design", "technical", "delay", "spatial", "comb"],
  ["Space Mono", "Space Grotesk", "Space Mono", "0px", "1px", "flat", "0", "upper", "roomy", "250ms"],
  "A plug-in with a structure worth showing: bands, routings, feedback networks or delay lines drawn as a plan.",
  "Blueprint blue with white and pale cyan lines, or in light mode white drafting paper with blue ink; one signal colour (orange) for the active path.",
  "headings in Space Mono capitals like plan labels; notes and labels in Space Grotesk; values in Space Mono",
  "Controls as drafted symbols: circles with dimension ticks for knobs, ruled tracks for sliders, a block diagram whose blocks are the controls.",
  "A technical drawing: the signal path across the screen as boxes and arrows, each block holding its controls, a title block in a corner.",
  "A fine grid behind everything, dimension lines and corner marks, no shadows.",
  "The active path lights along its arrows as sound passes; blocks highlight in about 250 ms; otherwise still.",
  "decorative textures, rounded friendly shapes, more than one highlight colour")

d("glitch", "glitch", "dark", ["Silkscreen", "JetBrains Mono"],
  ["glitch", "stutter", "buffer", "repeat", "slice", "broken", "datamosh", "freeze", "reverse", "chop", "corrupt", "granular", "beat repeat"],
  ["Silkscreen", "JetBrains Mono", "JetBrains Mono", "0px", "1px", "flat", "0", "lower", "dense", "steps(3)"],
  "An effect that cuts, repeats, freezes or corrupts the audio buffer on purpose.",
  "Black and off-white with broken RGB fringes: pure red, green and blue split apart for a moment; everything else stays neutral.",
  "the name in Silkscreen, lower-case, sometimes shifted sideways by a few pixels; labels and values in JetBrains Mono",
  "Slice grids that light the segment being repeated, small square toggles, thin sliders with a block cursor, a waveform strip that tears when the effect fires.",
  "A tight terminal-like grid: a waveform or buffer view across the top, dense rows of controls below.",
  "Flat with occasional scanline and colour-split artefacts on the waveform and the name only.",
  "Jumps in three steps; the name and waveform glitch briefly when the effect triggers; no smooth motion.",
  "soft gradients, rounded cards, constant glitching that hides the controls")

d("radio-dial", "valve radio", "either", ["Fraunces", "Big Shoulders"],
  ["radio", "valve", "tube", "telephone", "old", "bandpass", "filter", "crackle", "vinyl", "wireless", "lo-fi", "lofi", "tuning"],
  ["Fraunces", "Big Shoulders", "Big Shoulders", "18px", "1.5px", "gloss", "0.03", "upper", "roomy", "400ms glide"],
  "An effect that makes audio sound old, narrow or broadcast: radio, telephone, vinyl and valve colouring.",
  "Bakelite brown or cream, brass and a warm dial glow (amber behind glass); in dark mode the cabinet is near-black brown and the dial glows brighter.",
  "the name in Fraunces like a maker's script on the cabinet; labels in Big Shoulders capitals; values in Big Shoulders on the dial scale",
  "A wide tuning dial with a sliding needle and station names as scale marks, big fluted knobs, a magic-eye or lamp indicator, click switches for bands.",
  "A radio cabinet front: the glowing dial across the top, two or three big knobs below it, a speaker-cloth area for the rest.",
  "Glossy bakelite with soft highlights, a fabric grille pattern, a faint warm glow behind the dial glass.",
  "The needle glides (about 400 ms) to new values; the lamp breathes with the signal level.",
  "modern flat icons, neon, chrome")

catalog = {"version": 1,
           "about": "Design directions offered to the AI for a plug-in's screen. Each direction is a brief: "
                    "when it fits, its colours, type, controls, layout, texture, motion and what to avoid, "
                    "and starting values of the shared style variables. 'fits' holds keyword stems matched "
                    "at word starts in the person's message. Edit make-catalog.py, not this file.",
           "directions": D}
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "directions.json"), "w", encoding="utf-8") as f:
    json.dump(catalog, f, ensure_ascii=False, indent=1)
    f.write("\n")
