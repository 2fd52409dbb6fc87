// The selection toolbar of the board: edit, colours, copy, group and ungroup, the alignment tools,
// the lock toggle, the layer menu and delete, each as the action table offers it on the toolbar. Its
// popovers close on an outside press or Escape.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { translate } from '../../base/i18n/translate';
import { useNativeTooltipsOff } from '../../base/ui/nativeTooltips';
import type { AlignMode } from './arrange';
import { boardAction, keyLabel, LAYER_ORDER, onSurface, type ActionTarget, type BoardCommands } from './boardActions';

export const ALIGN_BUTTONS: { mode: AlignMode; label: () => string; icon: string; units: number }[] = [
  { mode: 'left', label: () => translate('左对齐'), icon: '⇤', units: 2 },
  { mode: 'center', label: () => translate('水平居中'), icon: '↔', units: 2 },
  { mode: 'right', label: () => translate('右对齐'), icon: '⇥', units: 2 },
  { mode: 'top', label: () => translate('顶对齐'), icon: '⤒', units: 2 },
  { mode: 'middle', label: () => translate('垂直居中'), icon: '↕', units: 2 },
  { mode: 'bottom', label: () => translate('底对齐'), icon: '⤓', units: 2 },
  { mode: 'horizontal', label: () => translate('水平等距'), icon: '⇹', units: 3 },
  { mode: 'vertical', label: () => translate('垂直等距'), icon: '⇳', units: 3 },
];

// Line icons of the toolbar (16 × 16, drawn with the current colour).
const ICONS: Record<string, string> = {
  edit: 'M3 13l1-3 7-7 2 2-7 7-3 1zM9.5 4.5l2 2',
  colors: 'M8 2.5a5.5 5.5 0 1 0 0 11zM8 2.5a5.5 5.5 0 0 1 0 11',
  copy: 'M5.5 5.5h8v8h-8zM3 10.5V2.5h8',
  group: 'M2.5 2.5h11v11h-11zM5 5h3v3H5zM8.5 8.5h2.5V11H8.5z',
  ungroup: 'M2.5 2.5h5v5h-5zM8.5 8.5h5v5h-5z',
  align: 'M2.5 2v12M4.5 4.5h8v2.5h-8zM4.5 9h5v2.5h-5z',
  lock: 'M4 7.5h8v6H4zM5.5 7.5V5a2.5 2.5 0 0 1 5 0v2.5',
  unlock: 'M4 7.5h8v6H4zM5.5 7.5V5a2.5 2.5 0 0 1 5 0',
  layers: 'M8 2.5l5.5 3-5.5 3-5.5-3zM2.5 8.5l5.5 3 5.5-3',
  delete: 'M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.5 9h6l.5-9M6.8 7v4.5M9.2 7v4.5',
};

function Icon({ name }: { name: string }) {
  return (
    <svg className="tool-icon" viewBox="0 0 16 16" aria-hidden="true">
      <path d={ICONS[name]} />
    </svg>
  );
}

/** The eight alignment buttons; each enabled from its number of units. */
export function AlignmentTools({ units, onAlign }: { units: number; onAlign: (mode: AlignMode) => void }) {
  return (
    <div className="alignment-tools" role="group" aria-label={translate('对齐')}>
      {ALIGN_BUTTONS.map((button) => (
        <button key={button.mode} type="button" aria-label={button.label()} title={button.label()} disabled={units < button.units} onClick={() => onAlign(button.mode)}>
          {button.icon}
        </button>
      ))}
    </div>
  );
}

/** A popover under its anchor that closes on a press outside the anchor or on Escape. */
function Popover({ open, onClose, anchor, children }: { open: boolean; onClose: () => void; anchor: ReactNode; children: ReactNode }) {
  useNativeTooltipsOff(open);
  const box = useRef<HTMLSpanElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!open) return;
    const press = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) close.current();
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close.current();
    };
    window.addEventListener('pointerdown', press, true);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('pointerdown', press, true);
      window.removeEventListener('keydown', key);
    };
  }, [open]);
  return (
    <span ref={box} className="tool-anchor">
      {anchor}
      {open && <div className="tool-popover">{children}</div>}
    </span>
  );
}

export interface SelectionToolbarProps {
  /** The selection. */
  target: ActionTarget;
  commands: BoardCommands;
  alignOpen: boolean;
  onAlignOpenChange: (open: boolean) => void;
  onAlign: (mode: AlignMode) => void;
}

/** An action's button on the toolbar, when the toolbar offers it for the selection. */
function ActionButton({ id, target, commands }: { id: string; target: ActionTarget; commands: BoardCommands }) {
  const action = boardAction(id);
  const shown = onSurface(action.toolbar, target);
  if (!shown || !action.toolbar) return null;
  const pressed = id === 'lock' ? target.allLocked : undefined;
  return (
    <button type="button" aria-label={shown.label} title={action.toolbar.title?.(target) ?? shown.label} aria-pressed={pressed} disabled={!shown.enabled} onClick={() => action.run(commands, target)}>
      <Icon name={action.toolbar.icon(target)} />
    </button>
  );
}

export function SelectionToolbar({ target, commands, alignOpen, onAlignOpenChange, onAlign }: SelectionToolbarProps) {
  const [layerOpen, setLayerOpen] = useState(false);
  if (target.items.length === 0) return null;
  const button = (id: string) => <ActionButton id={id} target={target} commands={commands} />;
  const align = onSurface(boardAction('align').toolbar, target);
  const layers = LAYER_ORDER.map((mode) => boardAction(mode));
  const layerEnabled = layers.some((action) => onSurface(action.toolbar, target)?.enabled);
  return (
    <div className="selection-toolbar" role="group" aria-label={translate('所选元素操作')}>
      {button('edit')}
      {button('colors')}
      {button('copy')}
      {button('group')}
      {button('ungroup')}
      {align && (
        <Popover
          open={alignOpen}
          onClose={() => onAlignOpenChange(false)}
          anchor={
            <button
              type="button"
              aria-label={align.label}
              title={alignOpen ? undefined : boardAction('align').toolbar?.title?.(target)}
              aria-expanded={alignOpen}
              disabled={!align.enabled}
              onClick={() => onAlignOpenChange(!alignOpen)}
            >
              <Icon name="align" />
            </button>
          }
        >
          <AlignmentTools units={target.units} onAlign={onAlign} />
        </Popover>
      )}
      {button('lock')}
      <Popover
        open={layerOpen}
        onClose={() => setLayerOpen(false)}
        anchor={
          <button type="button" aria-label={translate('图层顺序')} title={layerOpen ? undefined : translate('图层顺序')} aria-haspopup="menu" aria-expanded={layerOpen} disabled={!layerEnabled} onClick={() => setLayerOpen((open) => !open)}>
            <Icon name="layers" />
          </button>
        }
      >
        <div role="menu" aria-label={translate('图层顺序')} className="layer-menu">
          {layers.map((action) => (
            <button
              key={action.id}
              type="button"
              role="menuitem"
              onClick={() => {
                setLayerOpen(false);
                action.run(commands, target);
              }}
            >
              <span>{action.toolbar?.label(target)}</span>
              <kbd>{keyLabel(action)}</kbd>
            </button>
          ))}
        </div>
      </Popover>
      {button('delete')}
    </div>
  );
}
