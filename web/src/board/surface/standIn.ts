// The board's stand-in layer: items near the view drawn on one 2D canvas — all of them in a drawn
// gesture (a zoom, or a pan of many items; the mounted ones are hidden meanwhile),
// and those not mounted yet while the mounted
// set catches up with the culling — so the board never shows a hole. Shapes, pen strokes and
// pictures are drawn as the items show them (shapes of a few pixels coarsely); texts too once they
// are large enough to read, and as bars of their colour below that. Outlines and fills of one
// colour are gathered into one path each, so thousands of items cost a few drawing calls.
import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import { withOpacity, ITEM_DEFAULTS, type CanvasItem, type Viewport } from '../../base/model/document';
import { arrowEndpoints, clampZoom, drawSmoothPath, pathPoints, type Size } from '../../base/model/geometry';
import { drawnPanItems, type Culling } from './culling';

export interface StandInLook {
  surface: string;
  text: string;
  muted: string;
  soft: string;
  font: string;
  dark: boolean;
  /** The board's background colour: opaque, or null when the page shows through the board. */
  ground: string | null;
  /** The colour of the dot grid, null when the board shows none. */
  dots: string | null;
}

const NOTE_BACKGROUNDS: Record<string, [string, string]> = {
  yellow: ['#fff9df', '#3d3826'],
  blue: ['#edf3ff', '#26364d'],
  green: ['#edf7f0', '#283d33'],
  pink: ['#fff0f2', '#412c36'],
};

/** The colours and font of the board element's theme. */
export function readStandInLook(board: Element): StandInLook {
  const style = getComputedStyle(board);
  const value = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    surface: value('--board-surface', '#ffffff'),
    text: value('--board-text', '#25282d'),
    muted: value('--board-muted', '#737e77'),
    soft: value('--board-accent-soft', '#e4f4eb'),
    font: style.fontFamily || 'sans-serif',
    dark: document.documentElement.dataset.theme === 'dark',
    // Computed colours are rgb() when opaque, rgba() otherwise.
    ground: style.backgroundColor.startsWith('rgb(') ? style.backgroundColor : null,
    dots: board.querySelector(':scope > .board-grid') ? value('--board-grid', '#c7cec9') : null,
  };
}

interface Drawn {
  viewport: Viewport;
  size: Size;
  items: readonly CanvasItem[];
  /** The ids mounted when drawn (the mounted items are left out at rest). */
  mounted: ReadonlySet<string>;
  /** The item left out in a drawn gesture. */
  editing: string | null;
  /** Drawn for a gesture (every item, the mounted ones hidden), or for a rested view (the items not mounted). */
  gesture: boolean;
  look: StandInLook;
}

/**
 * The stand-in layer covers the board and half its width (height) beyond each side, at two thirds
 * of the device's pixels, and is drawn again when the zoom has doubled or halved (about the board's
 * centre the drawn area covers the board down to half the zoom) or a pan has gone half the board's
 * size beyond it: each drawing costs a long frame, so a gesture over a wide range draws few times.
 * What it draws lasts only while the view moves. Drawings for a pan (those made ahead, at rest,
 * serve a pan or a zoom from there) are at the device's full density: a pan shows the drawing at
 * the zoom it was drawn for.
 */
const STAND_IN_MARGIN = 0.5;
const STAND_IN_DENSITY = 2 / 3;
const PAN_DENSITY = 1;
const STAND_IN_RATIO = 2;
/**
 * Drawings kept during a gesture, each on a canvas of its own: a gesture that comes back through
 * zooms it passed (out and in again) shows what it drew then instead of drawing again. At most
 * KEPT_DRAWINGS, and no more than KEPT_PIXELS device pixels in all (a second drawing is kept
 * whatever its size), so a large board on a dense screen keeps fewer.
 */
const KEPT_DRAWINGS = 6;
const KEPT_PIXELS = 24_000_000;
/**
 * A gesture's drawings are made ahead of it, for the view it will show PREDICT_MS from now at the
 * pace it goes (on a page shown without layers, which shows fewer frames, PREDICT_STEPS of its
 * steps from now where those take longer: see `predictView`), a few steps after each frame for
 * SLICE_MS: so a drawing is ready before the one shown stops covering the board, and no frame of
 * the gesture draws it in one piece. A gesture that turns where it was not expected to draws in
 * its own frame.
 */
const PREDICT_MS = 250;
const PREDICT_STEPS = 15;
const SLICE_MS = 8;
/**
 * Canvases of a page shown without layers (see `standInSurface`): each drawing is made on one of
 * these, over the longest unused, so a gesture takes no new pixels once they are there (and keeps
 * no more drawings to come back to than these).
 */
const ON_PAGE_DRAWINGS = 2;
/**
 * Off-page canvases readied at rest, of each size a gesture draws at (see `ReadyCanvases`): at
 * most READY_DRAWINGS of a size, and no more than READY_PIXELS device pixels in all (a pan's
 * first, one of them whatever its size; a zoom's with what is left).
 */
const READY_DRAWINGS = 3;
const READY_PIXELS = 24_000_000;

/** A canvas of the stand-in layer and what it shows. */
interface Drawing {
  canvas: HTMLCanvasElement;
  surface: StandInSurface;
  drawn: Drawn | null;
  /** A drawing for it is being made (see Job). */
  pending: boolean;
  /** When it was last shown (a count of commits), to reuse the longest unused first. */
  used: number;
}

/** A drawing being made in steps, and what its canvas shows once it is done. */
interface Job {
  target: Drawing;
  steps: Iterator<() => void>;
  /**
   * Has the engine draw the steps taken so far: one that records drawing calls to draw them when
   * the canvas is next shown or read would otherwise do all of it in the frame that shows it.
   */
  settle: () => void;
  style: { width: number; height: number; opaque: boolean };
  drawn: Drawn;
}

/** Places a drawing's canvas for the view: board points of the drawn view scale by s about the origin and shift. */
function place(drawing: Drawing, viewport: Viewport, size: Size): void {
  const d = drawing.drawn!;
  const { width: w, height: h } = size;
  const s = viewport.zoom / d.viewport.zoom;
  const tx = viewport.x - d.viewport.x * s;
  const ty = viewport.y - d.viewport.y * s;
  drawing.canvas.style.transform = `translate(${tx}px, ${ty}px) scale(${s}) translate(${-STAND_IN_MARGIN * w}px, ${-STAND_IN_MARGIN * h}px)`;
}

/** Lets go of a job's drawing (its canvas is free again); returns null. */
function cancelJob(job: Job | null): null {
  if (job) {
    job.target.pending = false;
    job.target.drawn = null;
    job.target.surface.cancel();
  }
  return null;
}

/** The frame and the task after it in which a job's steps are taken. */
interface Pump {
  frame: number | null;
  channel: MessageChannel | null;
}

function stopPump(pump: Pump): void {
  if (pump.frame !== null) cancelAnimationFrame(pump.frame);
  pump.frame = null;
  pump.channel?.port1.close();
  pump.channel = null;
}

/**
 * How a gesture moves: the canvas point under the board's centre and the zoom's logarithm, with
 * their paces per millisecond (smoothed over the gesture's steps).
 */
export interface Motion {
  at: number;
  point: { x: number; y: number };
  logZoom: number;
  pace: { x: number; y: number; logZoom: number } | null;
  /** The time between its steps (smoothed as the pace is), null until known. */
  step: number | null;
}

/** Steps further apart than this are a pause: the pace is measured again. */
const PAUSE_MS = 250;

/**
 * Follows the gesture's motion to the view (at time `at`) and gives the view it will show
 * PREDICT_MS later at the same pace (or `steps` of its steps later, where those take longer), or
 * null while it does not move (or its pace is not known yet).
 */
export function predictView(
  motion: { current: Motion | null },
  viewport: Viewport,
  size: Size,
  at: number,
  steps = 0,
): Viewport | null {
  const cx = size.width / 2;
  const cy = size.height / 2;
  const point = { x: (cx - viewport.x) / viewport.zoom, y: (cy - viewport.y) / viewport.zoom };
  const logZoom = Math.log(viewport.zoom);
  const last = motion.current;
  let pace: Motion['pace'] = null;
  let stepMs: number | null = null;
  const dt = last ? at - last.at : 0;
  if (last && dt > 0 && dt <= PAUSE_MS) {
    const step = { x: (point.x - last.point.x) / dt, y: (point.y - last.point.y) / dt, logZoom: (logZoom - last.logZoom) / dt };
    pace = last.pace
      ? { x: (last.pace.x + step.x) / 2, y: (last.pace.y + step.y) / 2, logZoom: (last.pace.logZoom + step.logZoom) / 2 }
      : step;
    // A single long frame (a drawing made in it) is not the pace of the steps.
    stepMs = last.step !== null ? (last.step + Math.min(dt, 2 * last.step)) / 2 : dt;
  } else if (last && dt === 0) {
    pace = last.pace;
    stepMs = last.step;
  }
  motion.current = { at, point, logZoom, pace, step: stepMs };
  if (!pace || (pace.x === 0 && pace.y === 0 && pace.logZoom === 0)) return null;
  const lead = Math.max(PREDICT_MS, steps * (stepMs ?? 0));
  const zoom = clampZoom(Math.exp(logZoom + pace.logZoom * lead));
  const ahead = { x: point.x + pace.x * lead, y: point.y + pace.y * lead };
  return { x: cx - ahead.x * zoom, y: cy - ahead.y * zoom, zoom };
}

/**
 * Keeps the stand-in layer: canvases in `holderRef`, each drawn for an area around the board
 * (STAND_IN_MARGIN), then moved and scaled with the view by its CSS transform alone. One shows at a
 * time: the kept drawing that still fits — the same items, mounted set and kind of view (a drawn
 * gesture or not), its area covering the board, its zoom within STAND_IN_RATIO — closest in zoom to
 * the view; when none fits, the longest unused is drawn again. Items mounted over their stand-ins
 * (see `mountedOver`) draw nothing again. Hidden, and every drawing let go, while every item near
 * the view is mounted and the view rests (on a page shown without layers its canvases keep their
 * pixels: see `standInSurface`). `withoutLayers`: the page is shown without compositing layers
 * (culling.ts).
 */
export function useStandInLayer(
  holderRef: RefObject<HTMLElement | null>,
  boardRef: RefObject<HTMLElement | null>,
  culling: Culling,
  items: readonly CanvasItem[],
  viewport: Viewport,
  size: Size,
  editing: string | null,
  picture: Picture,
  { withoutLayers }: { withoutLayers: boolean },
): void {
  const drawings = useRef<Drawing[]>([]);
  const shown = useRef<Drawing | null>(null);
  const look = useRef<StandInLook | null>(null);
  const commits = useRef(0);
  // What the board shows now, for a drawing made ahead of a gesture once the board has rested.
  const now = useRef({ culling, items, viewport, size, editing, picture });
  now.current = { culling, items, viewport, size, editing, picture };
  const ahead = useRef<AheadWait>({ timer: null, idle: null, spare: null });
  // Off-page canvases readied at rest for a gesture's drawings (a page with layers).
  const readied = useRef(new ReadyCanvases());
  // The drawing being made a few steps a frame for where the gesture is going, and how it moves.
  const job = useRef<Job | null>(null);
  const motion = useRef<Motion | null>(null);
  const pump = useRef<Pump>({ frame: null, channel: null });
  // Drawn on the board's canvases, which keep their pixels, where the page has no layers: see `standInSurface`.
  const onPage = withoutLayers;
  useEffect(() => {
    const wait = ahead.current;
    const current = pump.current;
    return () => {
      cancelAhead(wait);
      stopPump(current);
      job.current = cancelJob(job.current);
    };
  }, []);

  /**
   * Starts a drawing of the items for the view on a canvas of the layer (hidden), with the
   * board's look: its steps are taken by `finishJob`, or a few a frame by the pump.
   */
  const startJob = (
    holder: HTMLElement,
    drawnView: Viewport,
    drawnSize: Size,
    drawnItems: readonly CanvasItem[],
    gesture: boolean,
    theme: StandInLook,
    density: number,
    evict = true,
  ): Job | null => {
    const current = now.current;
    const { width: w, height: h } = drawnSize;
    const m = STAND_IN_MARGIN;
    const z = drawnView.zoom;
    // Canvases that keep their pixels are all of one size, so no drawing takes new ones.
    const { scale, wide, high, pixelsWide, pixelsHigh, most } = drawingSize(drawnSize, onPage ? PAN_DENSITY : density);
    const target = onPage
      ? drawingToUse(drawings.current, holder, Math.min(most, ON_PAGE_DRAWINGS), shown.current, true, true, null)
      : drawingToUse(drawings.current, holder, most, shown.current, evict, false, readied.current);
    if (!target) return null;
    // Drawn on the board's canvas: hidden until it is done.
    if (target.surface.keeps) target.canvas.hidden = true;
    const area = { x: (-m * w - drawnView.x) / z, y: (-m * h - drawnView.y) / z, width: wide / z, height: high / z };
    const missing = gesture ? current.culling.gestureStandIns(area) : current.culling.standIns(area);
    // A gesture's drawing paints the board's ground too, where that is opaque: the board then shows
    // it alone (board.css hides the dot grid under it), not the grid laid out again and the drawing
    // blended over it at every step.
    const ground = gesture && theme.ground !== null;
    target.drawn = null;
    const context = target.surface.begin(pixelsWide, pixelsHigh, ground);
    if (!context) return null;
    target.pending = true;
    const at = { x: drawnView.x + m * w, y: drawnView.y + m * h, zoom: z };
    const steps: Iterator<() => void> = (function* () {
      if (ground) yield* groundSteps(context, at, scale, theme.ground!, theme.dots);
      yield* standInSteps(context, missing, at, scale, theme, current.picture, density === PAN_DENSITY);
    })();
    return {
      target,
      steps,
      settle: () => void context.getImageData(0, 0, 1, 1),
      style: { width: wide, height: high, opaque: ground },
      drawn: {
        viewport: drawnView,
        size: drawnSize,
        items: drawnItems,
        mounted: current.culling.mountedIds,
        editing: current.editing,
        gesture,
        look: theme,
      },
    };
  };

  /** Draws what a job has left and puts the drawing on its canvas (still hidden). */
  const finishJob = (started: Job): Drawing => {
    for (let step = started.steps.next(); !step.done; step = started.steps.next()) step.value();
    const { target, style } = started;
    target.canvas.style.width = `${style.width}px`;
    target.canvas.style.height = `${style.height}px`;
    target.canvas.classList.toggle('is-opaque', style.opaque);
    target.surface.show();
    target.drawn = started.drawn;
    target.pending = false;
    if (job.current === started) job.current = null;
    return target;
  };

  /** Takes steps of the job for a while after each frame, until it is done. */
  const runPump = () => {
    const p = pump.current;
    if (p.frame !== null || job.current === null) return;
    p.frame = requestAnimationFrame(() => {
      p.frame = null;
      // After the frame is shown: a task of its own, queued behind the frame's work.
      p.channel ??= new MessageChannel();
      p.channel.port1.onmessage = () => {
        const running = job.current;
        if (!running) return;
        const until = performance.now() + SLICE_MS;
        // Each step is settled as it is taken: an engine that records drawing calls would otherwise
        // draw a whole slice's calls at once, after it.
        for (;;) {
          const step = running.steps.next();
          if (step.done) {
            // On the board unseen, placed for the view, so the engine takes it in before it shows
            // (at rest too, where the compositor holds it: see `unseen`).
            const done = finishJob(running);
            const { viewport: v, size: s, culling: c } = now.current;
            if ((c.holding || !done.surface.keeps) && done !== shown.current) {
              place(done, v, s);
              unseen(done);
            }
            return;
          }
          step.value();
          running.settle();
          if (performance.now() >= until) break;
        }
        runPump();
      };
      p.channel.port2.postMessage(null);
    });
  };

  /**
   * On a page shown without layers, readies one more canvas of the layer, at rest once the page is
   * idle and the drawing ahead is done, until there are ON_PAGE_DRAWINGS: taking a canvas's pixels
   * the first time costs as much as drawing hundreds of items, which a gesture then does not pay.
   */
  const prepareSpare = () => {
    ahead.current.spare = null;
    const { culling: c, size: s, editing: e } = now.current;
    const into = holderRef.current;
    if (c.holding || c.moving || e !== null || !into) return;
    if (job.current !== null) {
      ahead.current.spare = whenIdle(prepareSpare);
      return;
    }
    const { pixelsWide, pixelsHigh } = drawingSize(s, PAN_DENSITY);
    if (drawings.current.length >= ON_PAGE_DRAWINGS) return;
    const spare = newDrawing(drawings.current, into, true);
    spare.canvas.width = pixelsWide;
    spare.canvas.height = pixelsHigh;
    // Its pixels are taken as they are first drawn on, every one of them here (what this draws is
    // drawn over or cleared by its first drawing).
    spare.canvas.getContext('2d')?.fillRect(0, 0, pixelsWide, pixelsHigh);
    ahead.current.spare = whenIdle(prepareSpare);
  };

  /**
   * On a page with layers, readies one more off-page canvas of a size a gesture draws at, at rest
   * once the page is idle and the drawing ahead is done, until each size has what a gesture uses.
   */
  const prepareReady = () => {
    ahead.current.spare = null;
    const { culling: c, size: s, editing: e } = now.current;
    const board = boardRef.current;
    if (c.holding || c.moving || e !== null || !board || typeof OffscreenCanvas !== 'function') return;
    if (job.current !== null) {
      ahead.current.spare = whenIdle(prepareReady);
      return;
    }
    const opaque = readStandInLook(board).ground !== null;
    let left = READY_PIXELS;
    const sizes = [PAN_DENSITY, STAND_IN_DENSITY].map((density, n) => {
      const { pixelsWide: width, pixelsHigh: height } = drawingSize(s, density);
      const fit = Math.min(READY_DRAWINGS, Math.floor(left / (width * height)));
      const most = n === 0 ? Math.max(1, fit) : fit;
      left -= most * width * height;
      return { width, height, opaque, most };
    });
    readied.current.keepOnly(sizes);
    const wanting = sizes.find((size) => readied.current.count(size.width, size.height, opaque) < size.most);
    if (!wanting || !readied.current.add(wanting.width, wanting.height, opaque)) return;
    ahead.current.spare = whenIdle(prepareReady);
  };

  /**
   * Takes a drawing off the board, or keeps it there unseen where the compositor holds it (a bitmap
   * handed to the board's canvas): all but transparent rather than wholly, as the compositor takes
   * in the bitmap of a layer only once it is drawn, which costs the frame that first shows a new
   * drawing as long as drawing hundreds of items; drawn unseen, that is done before it shows.
   */
  const unseen = (drawing: Drawing) => {
    if (drawing.surface.keeps) drawing.canvas.hidden = true;
    else {
      drawing.canvas.classList.add('is-unseen');
      drawing.canvas.hidden = false;
    }
  };

  /** Draws the items for the view on a canvas of the layer (hidden) at once. */
  const drawFor = (
    holder: HTMLElement,
    drawnView: Viewport,
    drawnSize: Size,
    drawnItems: readonly CanvasItem[],
    gesture: boolean,
    theme: StandInLook,
    density: number,
  ): Drawing | null => {
    const started = startJob(holder, drawnView, drawnSize, drawnItems, gesture, theme, density);
    return started ? finishJob(started) : null;
  };

  useLayoutEffect(() => {
    const holder = holderRef.current;
    if (!holder) return;
    if (!culling.holding) {
      shown.current = null;
      motion.current = null;
      // At rest only a drawing for a gesture from this view is kept (or made): the one made ahead of it.
      let ready = false;
      if (job.current && readyForGesture(job.current.drawn, items, size, editing, viewport)) ready = true;
      else job.current = cancelJob(job.current);
      for (const drawing of drawings.current) {
        const d = drawing.drawn;
        if (!drawing.pending && d && !ready && readyForGesture(d, items, size, editing, viewport)) {
          ready = true;
          // Left on the board unseen where the compositor holds it: the gesture's first frame then
          // shows what it holds already.
          unseen(drawing);
          continue;
        }
        drawing.canvas.hidden = true;
        if (drawing.pending) continue;
        if (d) {
          // Canvases that keep their pixels keep them at rest too: the next gesture draws on them.
          if (!drawing.surface.keeps) drawing.surface.release();
          drawing.drawn = null;
        }
      }
      look.current = null;
      cancelAhead(ahead.current);
      const aheadItems = Math.min(AHEAD_ITEMS, drawnPanItems(withoutLayers));
      if (!ready && editing === null && !culling.moving && culling.visible.length >= aheadItems) {
        // Once the view has rested for a moment, when the page is idle: a gesture's first step then
        // shows this drawing instead of drawing in its own frame. Not while the view moves (a pan
        // the page does not draw): a frame slower than the wait would draw in the middle of it.
        ahead.current.timer = setTimeout(() => {
          ahead.current.timer = null;
          const draw = () => {
            ahead.current.idle = null;
            const { culling: c, items: i, viewport: v, size: s, editing: e } = now.current;
            const board = boardRef.current;
            const into = holderRef.current;
            if (c.holding || c.moving || e !== null || !board || !into || c.visible.length < aheadItems) return;
            if (drawings.current.some((drawing) => drawing.drawn && readyForGesture(drawing.drawn, i, s, e, v))) return;
            // In steps after the frames, as a gesture's drawings are: a gesture that starts
            // meanwhile finishes it in its first frame (what is left of it).
            job.current = cancelJob(job.current);
            job.current = startJob(into, v, s, i, true, readStandInLook(board), PAN_DENSITY);
            runPump();
            // The canvas it took is readied again once it is done.
            if (!onPage) {
              ahead.current.spare?.();
              ahead.current.spare = whenIdle(prepareReady);
            }
          };
          if (typeof requestIdleCallback === 'function') ahead.current.idle = requestIdleCallback(draw, { timeout: AHEAD_WAIT_MS });
          else draw();
        }, AHEAD_DELAY_MS);
      }
      if (editing === null && culling.visible.length >= aheadItems) ahead.current.spare = whenIdle(onPage ? prepareSpare : prepareReady);
      return;
    }
    cancelAhead(ahead.current);
    commits.current += 1;
    const theme = (look.current ??= readStandInLook(boardRef.current!));
    const { gesture } = culling;
    const fits = (d: Drawn, view: Viewport) =>
      d.items === items &&
      d.size === size &&
      d.gesture === gesture &&
      sameLook(d.look, theme) &&
      (gesture ? d.editing === editing : d.mounted === culling.mountedIds || mountedOver(d.mounted, culling)) &&
      covers(d, view);
    let best: Drawing | null = null;
    let distance = Infinity;
    for (const drawing of drawings.current) {
      if (!drawing.drawn || !fits(drawing.drawn, viewport)) continue;
      const away = Math.abs(Math.log(viewport.zoom / drawing.drawn.viewport.zoom));
      if (away < distance) {
        best = drawing;
        distance = away;
      }
    }
    const density = culling.zooming ? STAND_IN_DENSITY : PAN_DENSITY;
    // None fits: the one being made for where the gesture goes, when it covers the view, is
    // finished now (what it has left); otherwise the view is drawn at once.
    const started = job.current;
    if (!best && started && fits(started.drawn, viewport)) best = finishJob(started);
    if (!best) {
      job.current = cancelJob(job.current);
      best = drawFor(holder, viewport, size, items, gesture, theme, density);
    }
    if (!best) return;
    best.used = commits.current;
    place(best, viewport, size);
    if (shown.current !== best) {
      // The one shown before stays on the board, unseen: showing it again later in the gesture
      // then hands the compositor nothing new.
      if (shown.current) unseen(shown.current);
      shown.current = best;
    }
    best.canvas.classList.remove('is-unseen');
    if (best.canvas.hidden) best.canvas.hidden = false;

    // Where a gesture goes: a drawing for the view it will show soon, made a few steps a frame,
    // unless one is kept (or being made) for it.
    if (!gesture) return;
    const goingTo = predictView(motion, viewport, size, performance.now(), onPage ? PREDICT_STEPS : 0);
    if (goingTo === null) return;
    const coversThere = (d: Drawn | null) => d !== null && fits(d, goingTo);
    if (job.current && coversThere(job.current.drawn)) return;
    // A drawing being made for where the gesture no longer goes (it turned) is given up.
    job.current = cancelJob(job.current);
    if (drawings.current.some((drawing) => coversThere(drawing.drawn))) return;
    // It takes no drawing the gesture kept: coming back, the gesture shows those (the view it
    // reaches draws in its frame when none is left).
    job.current = startJob(holder, goingTo, size, items, gesture, theme, density, false);
    runPump();
  });
}

/**
 * A board at rest with at least AHEAD_ITEMS items mounted (fewer where the page has no layers: as
 * many as a drawn pan needs) draws the stand-ins of a gesture from its view ahead of it,
 * AHEAD_DELAY_MS after the view rested, when the page is idle (within AHEAD_WAIT_MS): the
 * gesture's first step then costs no drawing. Smaller boards draw fast enough in the gesture's
 * first step and keep no drawing at rest. Nor does a board with an item being edited: every pause
 * in typing would be followed by a drawing of the whole view that a keystroke could land in.
 */
const AHEAD_ITEMS = 200;
export const AHEAD_DELAY_MS = 120;
const AHEAD_WAIT_MS = 1000;

/** The wait for a drawing made ahead: the rest delay's timer, then the idle callback. */
interface AheadWait {
  timer: ReturnType<typeof setTimeout> | null;
  idle: number | null;
  /** The wait for readying a spare canvas (see `prepareSpare`). */
  spare: (() => void) | null;
}

function cancelAhead(ahead: AheadWait): void {
  if (ahead.timer !== null) clearTimeout(ahead.timer);
  if (ahead.idle !== null) cancelIdleCallback(ahead.idle);
  ahead.spare?.();
  ahead.timer = null;
  ahead.idle = null;
  ahead.spare = null;
}

/** Runs `run` once the page is idle (or soon, where it cannot tell); returns what cancels it. */
function whenIdle(run: () => void): () => void {
  if (typeof requestIdleCallback === 'function') {
    const id = requestIdleCallback(run, { timeout: AHEAD_WAIT_MS });
    return () => cancelIdleCallback(id);
  }
  const timer = setTimeout(run, AHEAD_DELAY_MS);
  return () => clearTimeout(timer);
}

/**
 * The size of a drawing for a board of `size` at `density`: its scale (device pixels per board
 * pixel), its area in board pixels and in device pixels, and how many drawings a gesture keeps.
 */
function drawingSize(size: Size, density: number) {
  const scale = (window.devicePixelRatio || 1) * density;
  const wide = (1 + 2 * STAND_IN_MARGIN) * size.width;
  const high = (1 + 2 * STAND_IN_MARGIN) * size.height;
  const pixelsWide = Math.ceil(wide * scale);
  const pixelsHigh = Math.ceil(high * scale);
  const most = Math.max(2, Math.min(KEPT_DRAWINGS, Math.floor(KEPT_PIXELS / (pixelsWide * pixelsHigh))));
  return { scale, wide, high, pixelsWide, pixelsHigh, most };
}

/**
 * A drawing made for a zoom gesture still serves one from this view: the same items, board and
 * edited item, drawn at this zoom, and covering the board when it zooms out by a third about its
 * centre (a gesture's first steps show it).
 */
function readyForGesture(d: Drawn, items: readonly CanvasItem[], size: Size, editing: string | null, viewport: Viewport): boolean {
  if (!d.gesture || d.items !== items || d.size !== size || d.editing !== editing || d.viewport.zoom !== viewport.zoom) return false;
  const out = viewport.zoom / 1.5;
  const cx = size.width / 2;
  const cy = size.height / 2;
  const wider = { x: cx - ((cx - viewport.x) / viewport.zoom) * out, y: cy - ((cy - viewport.y) / viewport.zoom) * out, zoom: out };
  return covers(d, viewport) && covers(d, wider);
}

function sameLook(a: StandInLook, b: StandInLook): boolean {
  return (
    a === b ||
    (a.surface === b.surface &&
      a.text === b.text &&
      a.muted === b.muted &&
      a.soft === b.soft &&
      a.font === b.font &&
      a.dark === b.dark &&
      a.ground === b.ground &&
      a.dots === b.dots)
  );
}

/**
 * A canvas to draw on, never the one shown nor one being drawn: one not drawn yet, a new one while
 * fewer than `most`, else (`evict`) the longest unused, or null. `onPage`: see `standInSurface`.
 */
function drawingToUse(
  drawings: Drawing[],
  holder: HTMLElement,
  most: number,
  shown: Drawing | null,
  evict: boolean,
  onPage: boolean,
  ready: ReadyCanvases | null,
): Drawing | null {
  const candidates = drawings.filter((drawing) => drawing !== shown && !drawing.pending);
  const free = candidates.find((drawing) => drawing.drawn === null);
  if (free) return free;
  if (drawings.length < most || (evict && candidates.length === 0)) return newDrawing(drawings, holder, onPage, ready);
  return evict ? candidates.reduce((a, b) => (b.used < a.used ? b : a)) : null;
}

/** A new canvas of the layer (hidden), with nothing drawn. */
function newDrawing(drawings: Drawing[], holder: HTMLElement, onPage: boolean, ready: ReadyCanvases | null = null): Drawing {
  const canvas = document.createElement('canvas');
  canvas.className = 'board-stand-in';
  canvas.hidden = true;
  holder.appendChild(canvas);
  const drawing: Drawing = { canvas, surface: standInSurface(canvas, onPage, ready), drawn: null, pending: false, used: 0 };
  drawings.push(drawing);
  return drawing;
}

type Context = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

/**
 * Where the stand-ins are drawn: `begin` gives a cleared context of the size, `show` puts it on the
 * board, `release` lets go of what it shows.
 */
interface StandInSurface {
  /** `opaque`: every pixel will be drawn opaque. */
  begin(width: number, height: number, opaque: boolean): Context | null;
  show(): void;
  /** Gives up what was drawn since `begin`. */
  cancel(): void;
  release(): void;
  /** Draws on the board's canvas itself (hidden while it draws), keeping its pixels from drawing to drawing. */
  keeps: boolean;
}

/** An off-page canvas and its context, its pixels taken already. */
interface ReadyCanvas {
  canvas: OffscreenCanvas;
  context: OffscreenCanvasRenderingContext2D;
}

/**
 * Off-page canvases readied at rest, by size and opacity: the first drawing on a new canvas takes
 * its pixels, which costs about as much as drawing hundreds of items, and a canvas whose bitmap was
 * handed over takes new ones again; a gesture's drawing takes a readied canvas instead.
 */
class ReadyCanvases {
  private readonly kept = new Map<string, ReadyCanvas[]>();

  private static key(width: number, height: number, opaque: boolean): string {
    return `${width}x${height}${opaque ? ' opaque' : ''}`;
  }

  /** A readied canvas of the size, taken out of the set, or null. */
  take(width: number, height: number, opaque: boolean): ReadyCanvas | null {
    return this.kept.get(ReadyCanvases.key(width, height, opaque))?.pop() ?? null;
  }

  /** How many are ready of the size. */
  count(width: number, height: number, opaque: boolean): number {
    return this.kept.get(ReadyCanvases.key(width, height, opaque))?.length ?? 0;
  }

  /** Takes back a canvas drawn on but not handed over (its pixels are taken), unless READY_DRAWINGS of its size are ready. */
  put(ready: ReadyCanvas, opaque: boolean): void {
    const key = ReadyCanvases.key(ready.canvas.width, ready.canvas.height, opaque);
    const list = this.kept.get(key);
    if (!list) this.kept.set(key, [ready]);
    else if (list.length < READY_DRAWINGS) list.push(ready);
  }

  /** Readies one more canvas of the size; false when off-page canvases cannot be drawn on. */
  add(width: number, height: number, opaque: boolean): boolean {
    const canvas = new OffscreenCanvas(width, height);
    const context = canvas.getContext('2d', { alpha: !opaque });
    if (!context) return false;
    // Its pixels are taken by its first drawing call, once the engine carries it out: reading a
    // pixel back has it do so now.
    context.fillRect(0, 0, 1, 1);
    context.getImageData(0, 0, 1, 1);
    this.put({ canvas, context }, opaque);
    return true;
  }

  /** Lets go of the canvases of every size but those given (as keys of `key`'s form). */
  keepOnly(sizes: readonly { width: number; height: number; opaque: boolean }[]): void {
    const wanted = new Set(sizes.map((size) => ReadyCanvases.key(size.width, size.height, size.opaque)));
    for (const key of [...this.kept.keys()]) if (!wanted.has(key)) this.kept.delete(key);
  }
}

/**
 * Draws off the page and hands the board's canvas the finished bitmap: a 2D canvas on the page
 * would be copied to the compositor again at every frame its transform changes, a bitmap shown
 * through a bitmap renderer is not. Without off-page canvases, or on a page shown without
 * compositing layers (`onPage`: it paints whatever it shows at every frame anyway), draws on the
 * board's canvas: its pixels are kept from drawing to drawing, whereas an off-page canvas takes
 * new pixels for each drawing and hands them over, each as long as drawing hundreds of items (the
 * off-page canvases are taken from those `ready` at rest where it has them: see `ReadyCanvases`).
 */
function standInSurface(canvas: HTMLCanvasElement, onPage: boolean, ready: ReadyCanvases | null): StandInSurface {
  // Off-page canvases with a 2D context first: asking the board's canvas for a bitmap renderer binds it to one.
  const offPage = !onPage && typeof OffscreenCanvas === 'function' && new OffscreenCanvas(1, 1).getContext('2d') !== null;
  const shown = offPage ? canvas.getContext('bitmaprenderer') : null;
  if (shown) {
    let page: { canvas: OffscreenCanvas; context: OffscreenCanvasRenderingContext2D; opaque: boolean } | null = null;
    return {
      begin(width, height, opaque) {
        // A readied canvas, else a new one: one whose bitmap was handed over takes far longer to clear.
        const readied = ready?.take(width, height, opaque);
        if (readied) {
          page = { ...readied, opaque };
          readied.context.setTransform(1, 0, 0, 1, 0, 0);
          if (!opaque) readied.context.clearRect(0, 0, width, height);
          return readied.context;
        }
        const canvas = new OffscreenCanvas(width, height);
        const context = canvas.getContext('2d', { alpha: !opaque });
        page = context ? { canvas, context, opaque } : null;
        return context;
      },
      show() {
        if (page) shown.transferFromImageBitmap(page.canvas.transferToImageBitmap());
        page = null;
      },
      cancel() {
        // Not handed over: its pixels serve another drawing.
        if (page) ready?.put(page, page.opaque);
        page = null;
      },
      release: () => shown.transferFromImageBitmap(null),
      keeps: false,
    };
  }
  const context = canvas.getContext('2d');
  return {
    begin(width, height, opaque) {
      if (!context) return null;
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
      } else {
        context.setTransform(1, 0, 0, 1, 0, 0);
        // A drawing that paints every pixel opaque needs no clearing first.
        if (!opaque) context.clearRect(0, 0, width, height);
      }
      return context;
    },
    show: () => undefined,
    cancel: () => undefined,
    release() {
      canvas.width = 0;
      canvas.height = 0;
    },
    keeps: true,
  };
}

/**
 * The element of the item hides its stand-in wholly: a card with an opaque background. A stand-in
 * drawn under such an item may stay while the item is mounted over it.
 */
export function hidesItsStandIn(item: CanvasItem): boolean {
  if (item.type === 'link') return true;
  if (item.type !== 'text' || item.textStyle === 'plain') return false;
  return item.fill === undefined || item.fill === 'none' || (item.fillOpacity ?? 1) >= 1;
}

/**
 * The mounted set has only grown since `before`, by items whose elements hide their stand-ins:
 * what is drawn still shows every item not mounted, and nothing shows through a mounted one. A
 * board mounting a large view batch by batch then keeps one drawing for the whole mount.
 */
function mountedOver(before: ReadonlySet<string>, culling: Culling): boolean {
  const now = culling.mountedIds;
  if (now.size < before.size) return false;
  for (const id of before) if (!now.has(id)) return false;
  for (const item of culling.visible) if (!before.has(item.id) && !hidesItsStandIn(item)) return false;
  return true;
}

/** The drawn area still covers the board at the viewport, at a zoom close enough to the drawn one. */
function covers(d: Drawn, viewport: Viewport): boolean {
  return coversBoard(d.viewport, d.size, viewport, STAND_IN_MARGIN, STAND_IN_RATIO);
}

/**
 * A layer laid out for the board at `drawn`, `margin` times the board's size beyond each side,
 * moved to `viewport` by its transform, still covers the board, and the zoom is within `ratio` of
 * the drawn one.
 */
export function coversBoard(drawn: Viewport, size: Size, viewport: Viewport, margin: number, ratio: number): boolean {
  const s = viewport.zoom / drawn.zoom;
  if (s > ratio || s < 1 / ratio) return false;
  const { width: w, height: h } = size;
  // The board's corners at the drawn view, which covers margin × w beyond each side.
  const left = (0 - (viewport.x - drawn.x * s)) / s;
  const top = (0 - (viewport.y - drawn.y * s)) / s;
  const right = left + w / s;
  const bottom = top + h / s;
  return left >= -margin * w && top >= -margin * h && right <= (1 + margin) * w && bottom <= (1 + margin) * h;
}

/** Bands of the canvas the ground is painted in, one a step. */
const GROUND_BANDS = 8;

/**
 * Paints the board's ground over the whole canvas: its colour and, when it shows one, the dot grid
 * as the board lays it out for the view (`viewport` is where the canvas's origin is on the board),
 * `scale` device pixels per board pixel. In GROUND_BANDS steps, each a band of the canvas across
 * its width: filling a large canvas costs about as much as drawing hundreds of items.
 */
function* groundSteps(context: Context, viewport: Viewport, scale: number, colour: string, dots: string | null): Generator<() => void> {
  const { width, height } = context.canvas;
  // The grid's tile on the ground's colour: one fill paints both.
  let ground: string | CanvasPattern = colour;
  if (dots !== null) {
    // One dot of radius 0.8 px in the middle of each tile, the tiles starting where the board's grid starts them.
    const tile = Math.max(10, 24 * viewport.zoom) * scale;
    const side = Math.max(1, Math.round(tile));
    const pen = new OffscreenCanvas(side, side).getContext('2d');
    if (pen) {
      pen.fillStyle = colour;
      pen.fillRect(0, 0, side, side);
      pen.fillStyle = dots;
      pen.beginPath();
      // At least three quarters of a device pixel across: a smaller dot drawn at a low density fades.
      pen.arc(side / 2, side / 2, (Math.max(0.8 * scale, 0.75) * side) / tile, 0, Math.PI * 2);
      pen.fill();
      const pattern = context.createPattern(pen.canvas, 'repeat');
      const modulo = (a: number) => ((a % tile) + tile) % tile;
      pattern?.setTransform(new DOMMatrix([tile / side, 0, 0, tile / side, modulo(viewport.x * scale), modulo(viewport.y * scale)]));
      if (pattern) ground = pattern;
    }
  }
  const band = Math.ceil(height / GROUND_BANDS);
  for (let top = 0; top < height; top += band) {
    yield () => {
      context.setTransform(1, 0, 0, 1, 0, 0);
      context.fillStyle = ground;
      context.fillRect(0, top, width, Math.min(band, height - top));
    };
  }
}

/** Smallest text, in screen pixels, drawn as letters rather than as bars. */
const READABLE_PX = 6;
/** Smallest picture, in screen pixels, drawn as itself rather than as its box. */
const PICTURE_PX = 12;
/** Largest side, in screen pixels, below which a shape is drawn coarsely. */
const DETAIL_PX = 8;
/** Points a coarsely drawn pen stroke goes through. */
const SMALL_STROKE_POINTS = 6;
/** Screen pixels between the points a pen stroke is drawn through (every point when they are further apart). */
const STROKE_SPACING_PX = 4;

/** Adds a box to a path, with its corners rounded by `radius` unless that is under a screen pixel at zoom `z`. */
function addBox(path: Path2D, x: number, y: number, w: number, h: number, radius: number, z: number): void {
  if (radius * z < 1) path.rect(x, y, w, h);
  else path.roundRect(x, y, w, h, radius);
}

/** At most about `most` points of a list, evenly spaced, always with the first and the last. */
function thinned<T>(points: readonly T[], most: number): readonly T[] {
  if (points.length <= most) return points;
  const step = Math.ceil(points.length / most);
  const kept: T[] = [];
  for (let i = 0; i < points.length - 1; i += step) kept.push(points[i]);
  kept.push(points[points.length - 1]);
  return kept;
}

/** The picture an image item shows, when one is at hand (decoded). */
export type Picture = (item: CanvasItem) => CanvasImageSource | null;

/** Paths gathered by colour (and line width), drawn in layers: cards, fills, outlines, bars. */
class Layers {
  readonly cards = new Map<string, Path2D>();
  readonly fills = new Map<string, Path2D>();
  readonly outlines = new Map<string, Path2D>();
  readonly bars = new Map<string, Path2D>();
  readonly later: ((context: Context) => void)[] = [];
  /** The font last set on the context by a later step. */
  font: string | null = null;
  /** The cards' shadows, in device pixels (their blur and offset ignore the drawing's transform); none when null. */
  shadows: readonly { blur: number; y: number }[] | null = null;
  /** The boxes of the cards that cast shadows (each blurred on its own: one blur of all would cover the whole drawing). */
  readonly cardBoxes: Path2D[] = [];

  /** Adds a card of a colour: its box to the cards of that colour and, with shadows, to those casting one. */
  card(colour: string, x: number, y: number, w: number, h: number, z: number): void {
    addBox(this.path(this.cards, colour), x, y, w, h, 7, z);
    if (this.shadows) {
      const box = new Path2D();
      addBox(box, x, y, w, h, 7, z);
      this.cardBoxes.push(box);
    }
  }

  path(layer: Map<string, Path2D>, key: string): Path2D {
    let path = layer.get(key);
    if (!path) layer.set(key, (path = new Path2D()));
    return path;
  }

  draw(context: Context): void {
    // The shadows under every card first, as the board's cards cast their two: each box is filled
    // far off the drawing with its shadow cast back into place, so only the shadow shows (as a box
    // shadow, it never darkens the card itself, which may be translucent).
    if (this.shadows && this.cardBoxes.length) {
      const away = 1e5;
      const scale = context.getTransform().a;
      context.save();
      context.translate(-away / scale, 0);
      context.fillStyle = '#000000';
      context.shadowColor = CARD_SHADOW;
      context.shadowOffsetX = away;
      for (const shadow of this.shadows) {
        context.shadowBlur = shadow.blur;
        context.shadowOffsetY = shadow.y;
        for (const box of this.cardBoxes) context.fill(box);
      }
      context.restore();
    }
    for (const [colour, path] of this.cards) {
      context.fillStyle = colour;
      context.fill(path);
    }
    for (const [colour, path] of this.fills) {
      context.fillStyle = colour;
      context.fill(path);
    }
    for (const [key, path] of this.outlines) {
      const bar = key.indexOf('|');
      context.lineWidth = Number(key.slice(0, bar));
      context.strokeStyle = key.slice(bar + 1);
      context.stroke(path);
    }
    for (const [colour, path] of this.bars) {
      context.fillStyle = colour;
      context.fill(path);
    }
    for (const step of this.later) step(context);
  }
}

/** The colour of the cards' shadows (board.css: .board-item). */
const CARD_SHADOW = 'rgba(20, 30, 25, 0.08)';
/** The cards' two shadows in board pixels: blur radius and downward offset (board.css: .board-item). */
const CARD_SHADOWS = [
  { blur: 2, y: 1 },
  { blur: 14, y: 4 },
] as const;

/**
 * Draws the items for the viewport on a canvas covering the board, `scale` device pixels per board
 * pixel. Overlapping stand-ins may draw out of their canvas order; they last only while the view
 * moves or until the items are mounted. `shadows`: the cards cast their shadows (a drawing shown
 * at the zoom it was drawn for, for a pan).
 */
export function drawStandIns(
  context: Context,
  items: readonly CanvasItem[],
  viewport: Viewport,
  scale: number,
  look: StandInLook,
  picture: Picture,
  shadows = false,
): void {
  for (const step of standInSteps(context, items, viewport, scale, look, picture, shadows)) step();
}

/** Items a step of a drawing draws. */
const STEP_ITEMS = 64;

/**
 * `drawStandIns` in steps of STEP_ITEMS items, each a function that draws its items (in canvas
 * order, over the earlier steps), so a drawing can be made a few steps a frame. The context keeps
 * the drawing's transform and line style between steps; nothing else may draw on it meanwhile.
 */
export function* standInSteps(
  context: Context,
  items: readonly CanvasItem[],
  viewport: Viewport,
  scale: number,
  look: StandInLook,
  picture: Picture,
  shadows = false,
): Generator<() => void> {
  const z = viewport.zoom;
  const cardShadows = shadows ? CARD_SHADOWS.map(({ blur, y }) => ({ blur: blur * scale * z, y: y * scale * z })) : null;
  for (let start = 0; start < items.length || start === 0; start += STEP_ITEMS) {
    const first = start;
    yield () => {
      context.setTransform(scale * z, 0, 0, scale * z, scale * viewport.x, scale * viewport.y);
      context.lineJoin = 'round';
      context.lineCap = 'round';
      // Lines are placed as the board places them: the baseline where the line box puts it.
      context.textBaseline = 'alphabetic';
      const layers = new Layers();
      layers.shadows = cardShadows;
      for (const item of items.slice(first, first + STEP_ITEMS)) addStandIn(layers, item, z, look, picture);
      layers.draw(context);
    };
  }
}

/** Adds an item's stand-in to the layers of a drawing at zoom `z`. */
function addStandIn(layers: Layers, item: CanvasItem, z: number, look: StandInLook, picture: Picture): void {
  if (Math.max(item.width, item.height) * z < 1) return;
  switch (item.type) {
    case 'shape':
      addShape(layers, item, z);
      break;
    case 'text':
      addText(layers, item, z, look);
      break;
    case 'link':
      layers.card(look.surface, item.x, item.y, item.width, item.height, z);
      addLines(layers, item, item.title || item.url || '', 15, 14, 40, z, look.text, look, 1.5);
      break;
    case 'image': {
      const source = Math.min(item.width, item.height) * z >= PICTURE_PX ? picture(item) : null;
      if (source) layers.later.push((c) => drawCover(c, item, source));
      else layers.path(layers.fills, look.soft).rect(item.x, item.y, item.width, item.height);
      break;
    }
    case 'video':
      layers.path(layers.fills, '#000000').rect(item.x, item.y, item.width, item.height);
      break;
    default:
      layers.card(look.surface, item.x, item.y, item.width, item.height, z);
  }
}

function drawCover(context: Context, item: CanvasItem, source: CanvasImageSource): void {
  const sw = (source as HTMLImageElement).naturalWidth || (source as ImageBitmap).width;
  const sh = (source as HTMLImageElement).naturalHeight || (source as ImageBitmap).height;
  if (!sw || !sh) return;
  // The picture covers the box, centred and cropped.
  const s = Math.max(item.width / sw, item.height / sh);
  const cw = item.width / s;
  const ch = item.height / s;
  context.drawImage(source, (sw - cw) / 2, (sh - ch) / 2, cw, ch, item.x, item.y, item.width, item.height);
}

function addShape(layers: Layers, item: CanvasItem, z: number): void {
  const sw = item.strokeWidth ?? ITEM_DEFAULTS.strokeWidth;
  const stroke = item.stroke ?? ITEM_DEFAULTS.shapeStroke;
  const fill = item.fill ?? ITEM_DEFAULTS.shapeFill;
  const open = item.shape === 'arrow' || item.shape === 'path';
  if (!open && fill !== 'none') traceShape(layers.path(layers.fills, withOpacity(fill, item.fillOpacity ?? 1)), item, sw, z);
  if (stroke !== 'none') traceShape(layers.path(layers.outlines, `${sw}|${withOpacity(stroke, item.strokeOpacity ?? 1)}`), item, sw, z);
}

/**
 * Adds the outline of a shape item, as the board draws it at zoom `z`, to a path; a small one (a
 * few pixels on screen) coarsely: closed shapes as their box, pen strokes as straight lines through
 * a few of their points. Pen strokes go through points at least STROKE_SPACING_PX apart on screen.
 */
function traceShape(path: Path2D, item: CanvasItem, sw: number, z: number): void {
  const w = item.width;
  const h = item.height;
  const p = sw / 2 + 1;
  const x = item.x;
  const y = item.y;
  const side = Math.max(w, h) * z;
  const small = side < DETAIL_PX;
  if (item.shape === 'path') {
    const most = small ? SMALL_STROKE_POINTS : Math.max(SMALL_STROKE_POINTS, Math.ceil(side / STROKE_SPACING_PX));
    const points = thinned(pathPoints(item), most).map((point) => ({ x: x + point.x, y: y + point.y }));
    if (!small || points.length <= 2) drawSmoothPath(path, points);
    else {
      path.moveTo(points[0].x, points[0].y);
      for (const point of points.slice(1)) path.lineTo(point.x, point.y);
    }
    return;
  }
  switch (small && item.shape !== 'arrow' ? 'rectangle' : item.shape) {
    case 'ellipse':
      path.moveTo(x + w - p, y + h / 2);
      path.ellipse(x + w / 2, y + h / 2, Math.max(1, w / 2 - p), Math.max(1, h / 2 - p), 0, 0, Math.PI * 2);
      break;
    case 'triangle':
      path.moveTo(x + w / 2, y + p);
      path.lineTo(x + w - p, y + h - p);
      path.lineTo(x + p, y + h - p);
      path.closePath();
      break;
    case 'diamond':
      path.moveTo(x + w / 2, y + p);
      path.lineTo(x + w - p, y + h / 2);
      path.lineTo(x + w / 2, y + h - p);
      path.lineTo(x + p, y + h / 2);
      path.closePath();
      break;
    case 'arrow': {
      const line = arrowEndpoints(item);
      path.moveTo(x + line.x1, y + line.y1);
      path.lineTo(x + line.x2, y + line.y2);
      const angle = Math.atan2(line.y2 - line.y1, line.x2 - line.x1);
      const head = 3 * sw;
      for (const side of [-0.55, 0.55]) {
        path.moveTo(x + line.x2, y + line.y2);
        path.lineTo(x + line.x2 - head * Math.cos(angle + side), y + line.y2 - head * Math.sin(angle + side));
      }
      break;
    }
    default:
      addBox(path, x + p, y + p, Math.max(1, w - 2 * p), Math.max(1, h - 2 * p), 3, z);
  }
}

function addText(layers: Layers, item: CanvasItem, z: number, look: StandInLook): void {
  const colour = item.textColor !== undefined ? withOpacity(item.textColor, item.textOpacity ?? 1) : look.text;
  const content = item.content ?? '';
  if (item.textStyle === 'plain') {
    addLines(layers, item, content, item.fontSize ?? ITEM_DEFAULTS.plainFontSize, 0, 0, z, colour, look, 1.4);
    return;
  }
  let background = look.surface;
  const named = NOTE_BACKGROUNDS[item.color ?? ''];
  if (item.fill !== undefined && item.fill !== 'none') background = withOpacity(item.fill, item.fillOpacity ?? 1);
  else if (named) background = named[look.dark ? 1 : 0];
  layers.card(background, item.x, item.y, item.width, item.height, z);
  addLines(layers, item, item.title || '', 12, 14, 10, z, look.muted, look, 1.2, 600);
  addLines(layers, item, content, item.fontSize ?? ITEM_DEFAULTS.noteFontSize, 14, 28, z, colour, look, 1.8);
}

/** Ascent and descent of fonts (the first available face of the family), by font. */
const metrics = new Map<string, { ascent: number; descent: number }>();

/** The ascent and descent of the context's font (`font`, already set on it). */
function fontMetrics(context: Context, font: string): { ascent: number; descent: number } {
  let known = metrics.get(font);
  if (!known) {
    const m = context.measureText('M');
    known = { ascent: m.fontBoundingBoxAscent, descent: m.fontBoundingBoxDescent };
    metrics.set(font, known);
  }
  return known;
}

// Text laid out once per item and text: greedy wrapping by characters at the box's width.
const layouts = new WeakMap<CanvasItem, Map<string, string[]>>();

/** The widths of single letters per pixel of font size, by font family. */
const letters = new Map<string, Map<string, number>>();
/** A text whose letters' widths add up to at most this share of a width fits it, whatever their kerning. */
const SURELY_FITS = 0.9;

/** The sum of the widths of the text's letters, measured alone, in the context's font (`size` px of `family`). */
function letterWidths(context: Context, family: string, size: number, text: string): number {
  let perPixel = letters.get(family);
  if (!perPixel) letters.set(family, (perPixel = new Map()));
  let sum = 0;
  for (const ch of text) {
    let width = perPixel.get(ch);
    if (width === undefined) perPixel.set(ch, (width = context.measureText(ch).width / size));
    sum += width;
  }
  return sum * size;
}

function wrap(context: Context, item: CanvasItem, text: string, width: number, family: string, size: number): string[] {
  const font = `${size}px ${family}`;
  let perItem = layouts.get(item);
  if (!perItem) layouts.set(item, (perItem = new Map()));
  const key = `${font}|${width}|${text}`;
  const known = perItem.get(key);
  if (known) return known;
  const lines: string[] = [];
  for (const paragraph of text.split('\n')) {
    // A paragraph that fits is one line: known from its letters' widths when well within the
    // width, else measured once rather than letter by letter.
    if (letterWidths(context, family, size, paragraph) <= width * SURELY_FITS || context.measureText(paragraph).width <= width) {
      lines.push(paragraph);
      continue;
    }
    for (const line of breakLines(
      [...paragraph],
      width,
      (part) => context.measureText(part).width,
      (ch) => letterWidths(context, family, size, ch),
    )) {
      lines.push(line);
    }
  }
  perItem.set(key, lines);
  return lines;
}

/**
 * Breaks a paragraph into lines by characters: each line the longest run that `measure`s at most
 * `width` (one character at least), as adding characters one at a time until the next would not
 * fit gives. Each line's end is first guessed from the letters' own widths (`advance`), then
 * measured, so a line costs a couple of measures rather than one per character.
 */
export function breakLines(
  chars: readonly string[],
  width: number,
  measure: (text: string) => number,
  advance: (ch: string) => number,
): string[] {
  if (chars.length === 0) return [''];
  const lines: string[] = [];
  let start = 0;
  while (start < chars.length) {
    const fits = (end: number) => end === start + 1 || measure(chars.slice(start, end).join('')) <= width;
    let end = start + 1;
    let sum = advance(chars[start]);
    while (end < chars.length && sum + advance(chars[end]) <= width) sum += advance(chars[end++]);
    if (fits(end)) {
      while (end < chars.length && fits(end + 1)) end++;
    } else {
      do end--;
      while (!fits(end));
    }
    lines.push(chars.slice(start, end).join(''));
    start = end;
  }
  return lines;
}

/** The text of an item from `top`, `inset` from its sides, as whole lines that fit its box. */
function addLines(
  layers: Layers,
  item: CanvasItem,
  text: string,
  size: number,
  inset: number,
  top: number,
  z: number,
  colour: string,
  look: StandInLook,
  spacing: number,
  weight = 400,
): void {
  if (!text) return;
  const width = Math.max(1, item.width - 2 * inset);
  const lineHeight = size * spacing;
  const room = Math.max(1, Math.floor((item.height - top - (inset ? 12 : 0) + 0.01) / lineHeight));
  if (size * z < READABLE_PX) {
    // Too small to read: one bar per line of text, as long as the line is.
    const bars = layers.path(layers.bars, colour);
    const perLine = Math.max(1, Math.floor(width / (size * 0.55)));
    let row = 0;
    for (const paragraph of text.split('\n')) {
      const count = Math.max(1, Math.ceil(paragraph.length / perLine));
      for (let k = 0; k < count && row < room; k++, row++) {
        const share = Math.min(1, (paragraph.length - k * perLine) / perLine);
        if (share > 0) bars.rect(item.x + inset, item.y + top + row * lineHeight + size * 0.3, width * share, size * 0.6);
      }
      if (row >= room) break;
    }
    return;
  }
  const font = `${weight === 400 ? '' : `${weight} `}${size}px ${look.font}`;
  layers.later.push((context) => {
    // Setting the font parses it: only when it changes.
    if (layers.font !== font) {
      context.font = font;
      layers.font = font;
    }
    context.fillStyle = colour;
    const lines = wrap(context, item, text, width, look.font, size);
    const shown = Math.min(room, lines.length);
    // Wrapped lines fit the width (but a glyph wider than it) and `room` lines its height (but
    // the one line a too short box still shows): only those cases need a clip.
    const clip = width < size || top + shown * lineHeight > item.height;
    if (clip) {
      context.save();
      context.beginPath();
      context.rect(item.x, item.y, item.width, item.height);
      context.clip();
    }
    // The line box's half-leading above the font's ascent, as CSS lays a line out.
    const { ascent, descent } = fontMetrics(context, font);
    const offset = (lineHeight - (ascent + descent)) / 2 + ascent;
    for (let row = 0; row < shown; row++) {
      context.fillText(lines[row], item.x + inset, item.y + top + row * lineHeight + offset);
    }
    if (clip) context.restore();
  });
}
