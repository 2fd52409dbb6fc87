// The collector window's page: a round button floating at the screen edge. It widens to show a
// label while hovered, while something is dragged over it and while it shows a status; what is
// dropped on it goes to the main window as content entries. The native panel around the page
// follows the window width the view asks for, and is dragged either by the page (a press and a
// move) or natively.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type DragEvent, type PointerEvent } from 'react';
import { listenFileDrops, type NativeFileDrop } from '../../base/bridge/fileDrop';
import { currentShell } from '../../base/bridge/flag';
import { errorNotice } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { hasDropContent } from '../../board/editing/drop';
import { readCollectorDrop, readCollectorPaths, readFileAsDataUrl } from './readDrop';
import {
  COLLAPSE_HOLD_MS,
  collectorButtonWidth,
  collectorOpenWidth,
  COLLECTOR_SIZE,
  measureLabel,
  MOTION,
  motionProperties,
  SETTLE_MS,
} from './sizes';
import './collector.css';

export type CollectorPhase = 'busy' | 'done' | 'error';

export interface CollectorStatus {
  phase: CollectorPhase;
  message: string;
}

export const STATUS_CLEAR_MS = 4_000;
export const LEAVE_DELAY_MS = 220;
export const CLICK_SLOP_PX = 5;
export const DOUBLE_CLICK_MS = 1_000;
const SHRINK_DELAY_MS = MOTION.collapseMs;

const HINT = '拖入图片、视频、音频、链接或文字，加入活跃画布。双击打开岚苇。';

function call(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const shell = currentShell();
  if (!shell) return Promise.reject(new Error('The desktop shell is unavailable'));
  try {
    return args === undefined ? shell.invoke(command) : shell.invoke(command, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Asks the native panel to repaint; `settled` once the animations have finished. Failures are ignored. */
export function repaintCollector(settled?: boolean): void {
  call('desktop_collector_refresh', settled === undefined ? {} : { settled }).catch(() => {});
}

function isStatus(value: unknown): value is CollectorStatus {
  if (typeof value !== 'object' || value === null) return false;
  const { phase, message } = value as Record<string, unknown>;
  return (phase === 'busy' || phase === 'done' || phase === 'error') && typeof message === 'string';
}

function labelFor(status: CollectorStatus | null, dragOver: boolean, canvasName: string): string {
  if (status) {
    if (status.phase === 'busy') return translate('正在添加…');
    if (status.phase === 'done') return translate('已加入画布');
    return translate('添加失败');
  }
  if (dragOver) return translate('松开添加素材');
  return canvasName !== '' ? canvasName : translate('活跃画布');
}

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

interface Press {
  x: number;
  y: number;
}

interface Click {
  x: number;
  y: number;
  at: number;
}

function useTimer() {
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const cancel = useCallback(() => {
    if (timer.current !== undefined) clearTimeout(timer.current);
    timer.current = undefined;
  }, []);
  const start = useCallback(
    (ms: number, run: () => void) => {
      cancel();
      timer.current = setTimeout(() => {
        timer.current = undefined;
        run();
      }, ms);
    },
    [cancel],
  );
  useEffect(() => cancel, [cancel]);
  return useMemo(() => ({ start, cancel }), [start, cancel]);
}

export function Collector() {
  useLanguage();
  const [status, setStatus] = useState<CollectorStatus | null>(null);
  const [hovered, setHovered] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const [canvasName, setCanvasName] = useState('');
  const [expandsLeft, setExpandsLeft] = useState(true);
  const [moving, setMoving] = useState(false);
  const [shownOpen, setShownOpen] = useState(false);
  const [windowWidth, setWindowWidth] = useState(collectorOpenWidth(COLLECTOR_SIZE.closed));
  const [fontFamily, setFontFamily] = useState<string | undefined>(undefined);
  const [fontsReady, setFontsReady] = useState(0);

  const button = useRef<HTMLButtonElement>(null);
  const nesting = useRef(0);
  const reading = useRef(false);
  const statusRef = useRef<CollectorStatus | null>(null);
  statusRef.current = status;
  const movingRef = useRef(false);
  movingRef.current = moving;
  const nativeHover = useRef(false);
  const press = useRef<Press | null>(null);
  const clicks = useRef<Click[]>([]);
  const canvasEventSeen = useRef(false);
  const lastOpenText = useRef('');
  // The panel starts collapsed: the first request is the first opening.
  const lastWidth = useRef(-1);

  const hoverTimer = useTimer();
  const dragLeaveTimer = useTimer();
  const statusTimer = useTimer();
  const collapseTimer = useTimer();
  const shrinkTimer = useTimer();
  const settleTimer = useTimer();

  const open = !moving && (hovered || dragOver || status !== null);
  const text = labelFor(status, dragOver, canvasName);

  // The page root fills the transparent window.
  useLayoutEffect(() => {
    const targets = [document.documentElement, document.body, document.getElementById('root')].filter(
      (element): element is HTMLElement => element !== null,
    );
    for (const element of targets) element.classList.add('collector-window');
    return () => {
      for (const element of targets) element.classList.remove('collector-window');
    };
  }, []);

  // The button's font family, read once it is laid out; the label is measured again once the
  // page's fonts have loaded.
  useLayoutEffect(() => {
    const element = button.current;
    setFontFamily(element ? getComputedStyle(element).fontFamily : '');
    let alive = true;
    document.fonts?.ready.then(
      () => {
        if (alive) setFontsReady((n) => n + 1);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  // Shown-open: at once when opening; follows open while moving; held while the label fades out.
  useEffect(() => {
    if (open) {
      collapseTimer.cancel();
      setShownOpen(true);
    } else if (moving) {
      collapseTimer.cancel();
      setShownOpen(false);
    } else {
      collapseTimer.start(COLLAPSE_HOLD_MS, () => setShownOpen(false));
    }
  }, [open, moving, collapseTimer]);

  if (open) lastOpenText.current = text;
  const shownText = open ? text : shownOpen ? lastOpenText.current : text;
  // The entrance animation plays again when the text changes while open.
  const previousShown = useRef({ text: shownText, open });
  const swap = open && previousShown.current.open && previousShown.current.text !== shownText;
  useEffect(() => {
    previousShown.current = { text: shownText, open };
  });

  const buttonWidth = fontFamily === undefined ? COLLECTOR_SIZE.maxButton : collectorButtonWidth(measureLabel(shownText, fontFamily));
  void fontsReady;
  const previousWidth = useRef(buttonWidth);
  const narrowing = open && buttonWidth < previousWidth.current;
  useEffect(() => {
    previousWidth.current = buttonWidth;
  }, [buttonWidth]);

  // The window width the panel should have.
  useEffect(() => {
    const wanted = collectorOpenWidth(buttonWidth);
    if (wanted >= windowWidth || !open || prefersReducedMotion()) {
      shrinkTimer.cancel();
      setWindowWidth(wanted);
    } else {
      shrinkTimer.start(SHRINK_DELAY_MS, () => setWindowWidth(wanted));
    }
  }, [buttonWidth, open, windowWidth, shrinkTimer]);

  useEffect(() => {
    const key = shownOpen ? windowWidth : -1;
    if (lastWidth.current === key) return;
    lastWidth.current = key;
    call('desktop_collector_expand', shownOpen ? { expanded: true, width: windowWidth } : { expanded: false }).then(
      (reply) => {
        if (typeof reply === 'boolean') setExpandsLeft(reply);
      },
      () => {},
    );
  }, [shownOpen, windowWidth]);

  useEffect(() => {
    settleTimer.start(SETTLE_MS, () => repaintCollector(true));
  }, [status, shownOpen, buttonWidth, open, settleTimer]);

  // A status other than "busy" goes after a while, and the view closes with it.
  useEffect(() => {
    if (!status || status.phase === 'busy') {
      statusTimer.cancel();
      return;
    }
    statusTimer.start(STATUS_CLEAR_MS, () => {
      setStatus(null);
      setHovered(false);
      setDragOver(false);
      nesting.current = 0;
    });
  }, [status, statusTimer]);

  // Events of the shell.
  useEffect(() => {
    const shell = currentShell();
    if (!shell) return;
    const stops: (() => void)[] = [];
    let alive = true;
    const listen = <T,>(event: string, handler: (payload: T) => void) => {
      shell.listen<T>(event, ({ payload }) => handler(payload)).then(
        (stop) => (alive ? stops.push(stop) : stop()),
        () => {},
      );
    };
    listen<unknown>('collector-status', (payload) => {
      if (isStatus(payload)) setStatus({ phase: payload.phase, message: payload.message });
    });
    listen<unknown>('collector-canvas', (payload) => {
      canvasEventSeen.current = true;
      setCanvasName(typeof payload === 'string' ? payload : '');
    });
    listen<unknown>('collector-hover', (payload) => {
      nativeHover.current = true;
      if (payload === true) {
        hoverTimer.cancel();
        if (!movingRef.current) setHovered(true);
      } else {
        hoverTimer.start(LEAVE_DELAY_MS, () => setHovered(false));
      }
    });
    listen<unknown>('collector-native-move', (payload) => {
      press.current = null;
      clicks.current = [];
      hoverTimer.cancel();
      dragLeaveTimer.cancel();
      setHovered(false);
      if (payload === true) {
        setMoving(true);
        return;
      }
      call('desktop_collector_expand', { expanded: false }).then(
        (reply) => {
          if (typeof reply === 'boolean') setExpandsLeft(reply);
          setMoving(false);
        },
        () => setMoving(false),
      );
    });
    call('desktop_collector_canvas').then(
      (reply) => {
        if (alive && !canvasEventSeen.current) setCanvasName(typeof reply === 'string' ? reply : '');
      },
      () => {},
    );
    return () => {
      alive = false;
      for (const stop of stops) stop();
    };
  }, [hoverTimer, dragLeaveTimer]);

  const showError = (error: unknown) => setStatus({ phase: 'error', message: errorNotice(error).message });

  // Hover from the page's own pointer events, until the shell reports it.
  const onPointerEnter = () => {
    if (nativeHover.current) return;
    hoverTimer.cancel();
    if (!movingRef.current) setHovered(true);
  };
  const onPointerLeave = () => {
    if (nativeHover.current) return;
    hoverTimer.start(LEAVE_DELAY_MS, () => setHovered(false));
  };

  // Dragging content over the button.
  const acceptable = (event: DragEvent) => hasDropContent({ types: Array.from(event.dataTransfer?.types ?? []) });
  const onDragEnter = (event: DragEvent) => {
    if (!acceptable(event)) return;
    event.preventDefault();
    dragLeaveTimer.cancel();
    nesting.current += 1;
    setDragOver(true);
    if (statusRef.current && statusRef.current.phase !== 'busy') setStatus(null);
  };
  const onDragOver = (event: DragEvent) => {
    event.preventDefault();
    const copy = acceptable(event) && statusRef.current?.phase !== 'busy';
    if (event.dataTransfer) event.dataTransfer.dropEffect = copy ? 'copy' : 'none';
  };
  const onDragLeave = () => {
    nesting.current = Math.max(0, nesting.current - 1);
    if (nesting.current === 0) dragLeaveTimer.start(LEAVE_DELAY_MS, () => setDragOver(false));
  };
  // A drop ends the drag; while one is read or the status is busy, nothing more happens.
  // Otherwise `read` makes the payload sent to the main window.
  const takeDrop = (read: () => Promise<unknown>) => {
    dragLeaveTimer.cancel();
    nesting.current = 0;
    setDragOver(false);
    repaintCollector();
    if (reading.current || statusRef.current?.phase === 'busy') return;
    reading.current = true;
    setStatus({ phase: 'busy', message: translate('正在添加…') });
    read()
      .then((payload) => {
        const shell = currentShell();
        if (!shell?.emitTo) throw new Error('The desktop shell is unavailable');
        return shell.emitTo('main', 'collector-drop', payload);
      })
      .catch(showError)
      .finally(() => {
        reading.current = false;
      });
  };
  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    const transfer = event.dataTransfer;
    const files = Array.from(transfer?.files ?? []);
    const types = Array.from(transfer?.types ?? []);
    const data = new Map(types.map((type) => [type.toLowerCase(), transfer?.getData(type) ?? '']));
    takeDrop(async () => ({
      content: await readCollectorDrop({ files, types, getData: (type) => data.get(type.toLowerCase()) ?? '' }, readFileAsDataUrl),
    }));
  };
  // Files dropped from another program arrive from the shell by path; the main window imports
  // them by path.
  const onFileDrop = useRef<(drop: NativeFileDrop) => void>(() => {});
  onFileDrop.current = (drop) => takeDrop(async () => readCollectorPaths(drop));
  useEffect(() => listenFileDrops((drop) => onFileDrop.current(drop)), []);

  // Pointer gestures: a press and a move drags the panel; two clicks open the main window.
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    press.current = { x: event.screenX, y: event.screenY };
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // Capture is a convenience: moves outside the window are not needed for the threshold.
    }
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const start = press.current;
    if (!start || movingRef.current || (event.buttons & 1) === 0) return;
    if (Math.hypot(event.screenX - start.x, event.screenY - start.y) <= CLICK_SLOP_PX) return;
    press.current = null;
    clicks.current = [];
    movingRef.current = true;
    setMoving(true);
    setHovered(false);
    hoverTimer.cancel();
    dragLeaveTimer.cancel();
    collapseTimer.cancel();
    shrinkTimer.cancel();
    call('desktop_collector_drag')
      .then(
        (reply) => {
          if (typeof reply === 'boolean') setExpandsLeft(reply);
        },
        showError,
      )
      .finally(() => {
        movingRef.current = false;
        setMoving(false);
        setHovered(false);
      });
  };
  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    const start = press.current;
    press.current = null;
    if (!start || movingRef.current || event.button !== 0) return;
    if (Math.hypot(event.screenX - start.x, event.screenY - start.y) > CLICK_SLOP_PX) return;
    const now = Date.now();
    const here = { x: event.screenX, y: event.screenY, at: now };
    const recent = clicks.current.filter(
      (click) => now - click.at <= DOUBLE_CLICK_MS && Math.hypot(click.x - here.x, click.y - here.y) <= CLICK_SLOP_PX,
    );
    clicks.current = [...recent, here].slice(-2);
    if (clicks.current.length === 2) {
      clicks.current = [];
      call('desktop_show').catch(() => {});
    }
  };
  const onPointerCancel = () => {
    press.current = null;
    clicks.current = [];
  };

  const onContextMenu = (event: React.MouseEvent) => {
    event.preventDefault();
    call('desktop_collector_menu', {
      openLabel: translate('打开岚苇'),
      settingsLabel: translate('设置'),
      hideLabel: translate('隐藏悬浮窗'),
      quitLabel: translate('退出岚苇'),
    }).catch(showError);
  };

  const name = status ? status.message : translate(HINT);
  const classes = [
    'collector-hit',
    expandsLeft ? 'expand-left' : '',
    open ? 'open' : '',
    shownOpen ? 'shown-open' : '',
    hovered ? 'hovered' : '',
    dragOver ? 'drag-over' : '',
    moving ? 'moving' : '',
    status ? `status-${status.phase}` : '',
  ]
    .filter(Boolean)
    .join(' ');
  const style = { ...motionProperties() } as CSSProperties;
  return (
    <div
      className={classes}
      style={style}
      data-window-width={windowWidth}
      onPointerEnter={onPointerEnter}
      onPointerLeave={onPointerLeave}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerCancel}
      onDragEnter={onDragEnter}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
      onContextMenu={onContextMenu}
    >
      <button
        ref={button}
        type="button"
        className={['collector-button', narrowing ? 'narrowing' : ''].filter(Boolean).join(' ')}
        style={open ? { width: buttonWidth } : undefined}
        title={name}
        aria-label={name}
        draggable={false}
        // The label is ellipsised, and hidden inside the round button while closed.
        data-truncates=""
        onDragStart={(event) => event.preventDefault()}
      >
        <span className="collector-mark" aria-hidden="true">
          <CollectorSymbol />
        </span>
        <span key={shownText} className={['collector-label', swap ? 'swap' : ''].filter(Boolean).join(' ')} aria-hidden="true">
          {shownText}
        </span>
      </button>
      {moving && (
        <span className="collector-mirror" aria-hidden="true">
          <CollectorSymbol />
        </span>
      )}
    </div>
  );
}

/** The product symbol: a frond over a horizon, drawn for the 40 px mark. */
function CollectorSymbol() {
  return (
    <svg viewBox="0 0 40 40" width="40" height="40" focusable="false">
      <circle cx="20" cy="20" r="18" className="collector-symbol-disc" />
      <path d="M13 29c3-9 7-14 14-18-3 6-4 11-3 18" className="collector-symbol-frond" />
      <path d="M11 29h18" className="collector-symbol-line" />
    </svg>
  );
}
