// Sizes and timings of the collector: the button, its label and the window around it, and the
// motion the stylesheet plays. The native panel follows the window width the view asks for.

/** Sizes in CSS pixels. */
export const COLLECTOR_SIZE = {
  /** The closed, round button. */
  closed: 42,
  /** The widest button. */
  maxButton: 200,
  /** Extra window width while the expand animation overshoots. */
  overshoot: 10,
  /** Margin around the button. */
  margin: 3,
  /** The mark, gaps and padding around the label text. */
  labelChrome: 58,
} as const;

/** The widest window: the widest button with its overshoot and margins. */
export const COLLECTOR_WINDOW = COLLECTOR_SIZE.maxButton + COLLECTOR_SIZE.overshoot + 2 * COLLECTOR_SIZE.margin;

/** Timings in milliseconds, easings and the label's shift in px. */
export const MOTION = {
  expandMs: 260,
  expandEase: 'cubic-bezier(.34,1.4,.64,1)',
  collapseMs: 190,
  collapseEase: 'cubic-bezier(.25,.8,.35,1)',
  labelDelayMs: 70,
  labelInMs: 180,
  labelOutMs: 110,
  labelShiftPx: 6,
  colorMs: 180,
  pulseMs: 380,
  shakeMs: 380,
} as const;

/** How long the label stays on screen while the button narrows. */
export const COLLAPSE_HOLD_MS = MOTION.labelOutMs + MOTION.collapseMs;

/** Time after the last change by which every animation has finished. */
export const SETTLE_MS =
  Math.max(
    MOTION.expandMs,
    MOTION.labelDelayMs + MOTION.labelInMs,
    COLLAPSE_HOLD_MS,
    MOTION.pulseMs,
    MOTION.shakeMs,
  ) + 40;

/** The custom properties that hand the timings to the stylesheet. */
export function motionProperties(): Record<string, string> {
  return {
    '--collector-expand-ms': `${MOTION.expandMs}ms`,
    '--collector-expand-ease': MOTION.expandEase,
    '--collector-collapse-ms': `${MOTION.collapseMs}ms`,
    '--collector-collapse-ease': MOTION.collapseEase,
    '--collector-label-delay': `${MOTION.labelDelayMs}ms`,
    '--collector-label-in-ms': `${MOTION.labelInMs}ms`,
    '--collector-label-out-ms': `${MOTION.labelOutMs}ms`,
    '--collector-label-shift': `${MOTION.labelShiftPx}px`,
    '--collector-color-ms': `${MOTION.colorMs}ms`,
    '--collector-pulse-ms': `${MOTION.pulseMs}ms`,
    '--collector-shake-ms': `${MOTION.shakeMs}ms`,
  };
}

/** The button width for a label of the given width (unknown: the widest button). */
export function collectorButtonWidth(labelWidth: number | undefined | null): number {
  if (labelWidth === undefined || labelWidth === null || !Number.isFinite(labelWidth)) return COLLECTOR_SIZE.maxButton;
  return Math.min(
    COLLECTOR_SIZE.maxButton,
    Math.max(COLLECTOR_SIZE.closed, Math.ceil(labelWidth) + 1 + COLLECTOR_SIZE.labelChrome),
  );
}

/** The window width that holds a button of the given width. */
export function collectorOpenWidth(buttonWidth: number): number {
  return Math.min(COLLECTOR_WINDOW, buttonWidth + COLLECTOR_SIZE.overshoot + 2 * COLLECTOR_SIZE.margin);
}

export type LabelMeasurer = (text: string, fontFamily: string) => number | undefined;

function canvasMeasurer(text: string, fontFamily: string): number | undefined {
  if (typeof document === 'undefined') return undefined;
  let context: CanvasRenderingContext2D | null;
  try {
    context = document.createElement('canvas').getContext('2d');
  } catch {
    context = null;
  }
  if (!context) return undefined;
  context.font = `600 12px ${fontFamily || 'sans-serif'}`;
  return context.measureText(text).width;
}

let measurer: LabelMeasurer = canvasMeasurer;

/** Replaces the label measurer (tests); null restores the 2D canvas one. */
export function setLabelMeasurer(next: LabelMeasurer | null): void {
  measurer = next ?? canvasMeasurer;
}

/** The label's width in px in the button's font, or undefined when it cannot be measured. */
export function measureLabel(text: string, fontFamily: string): number | undefined {
  const width = measurer(text, fontFamily.trim() === '' ? 'sans-serif' : fontFamily);
  return width !== undefined && Number.isFinite(width) ? width : undefined;
}
