// The selection toolbar of the board: edit, colours, copy, group and ungroup, the alignment tools,
// the lock toggle, the layer menu and delete. Its popovers close on an outside press or Escape.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { translate } from '../../base/i18n/translate';
import type { CanvasItem } from '../../base/model/document';
import { useNativeTooltipsOff } from '../../base/ui/nativeTooltips';
import type { AlignMode, LayerMode } from './arrange';

/** Shortcut labels: Command on the Mac, Ctrl elsewhere. */
const MOD = typeof navigator !== 'undefined' && /Mac/i.test(navigator.platform) ? '⌘' : 'Ctrl';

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

export const LAYER_ENTRIES: { mode: LayerMode; label: () => string; keys: string }[] = [
  { mode: 'front', label: () => translate('置于顶层'), keys: `${MOD}+Shift+]` },
  { mode: 'forward', label: () => translate('上移一层'), keys: `${MOD}+]` },
  { mode: 'backward', label: () => translate('下移一层'), keys: `${MOD}+[` },
  { mode: 'back', label: () => translate('置于底层'), keys: `${MOD}+Shift+[` },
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
  items: readonly CanvasItem[];
  /** Alignment units of the selection (groups count once). */
  units: number;
  alignOpen: boolean;
  onAlignOpenChange: (open: boolean) => void;
  onEdit: () => void;
  onColors: () => void;
  onCopy: () => void;
  onGroup: (ungroup: boolean) => void;
  onAlign: (mode: AlignMode) => void;
  onToggleLock: () => void;
  onLayer: (mode: LayerMode) => void;
  onDelete: () => void;
}

export function SelectionToolbar(props: SelectionToolbarProps) {
  const { items, units } = props;
  const [layerOpen, setLayerOpen] = useState(false);
  if (items.length === 0) return null;
  const locked = items.some((item) => item.locked);
  const allLocked = items.every((item) => item.locked);
  const single = items.length === 1 ? items[0] : undefined;
  return (
    <div className="selection-toolbar" role="group" aria-label={translate('所选元素操作')}>
      {single && (
        <button type="button" aria-label={translate('编辑素材')} title={translate('编辑素材')} disabled={locked} onClick={props.onEdit}><Icon name="edit" /></button>
      )}
      {single?.type === 'shape' && (
        <button type="button" aria-label={translate('颜色与透明度')} title={translate('颜色与透明度')} disabled={locked} onClick={props.onColors}><Icon name="colors" /></button>
      )}
      <button type="button" aria-label={translate('复制素材')} title={translate('复制素材')} onClick={props.onCopy}><Icon name="copy" /></button>
      {items.length > 1 && (
        <>
          <button type="button" aria-label={translate('编组')} title={`${translate('编组')} · ${MOD}+G`} disabled={locked || units < 2} onClick={() => props.onGroup(false)}><Icon name="group" /></button>
          {items.some((item) => item.groupId) && (
            <button type="button" aria-label={translate('取消编组')} title={translate('取消编组')} disabled={locked} onClick={() => props.onGroup(true)}><Icon name="ungroup" /></button>
          )}
          <Popover
            open={props.alignOpen}
            onClose={() => props.onAlignOpenChange(false)}
            anchor={
              <button
                type="button"
                aria-label={translate('对齐选项')}
                title={props.alignOpen ? undefined : translate('对齐')}
                aria-expanded={props.alignOpen}
                disabled={units < 2 || locked}
                onClick={() => props.onAlignOpenChange(!props.alignOpen)}
              >
                <Icon name="align" />
              </button>
            }
          >
            <AlignmentTools units={units} onAlign={props.onAlign} />
          </Popover>
        </>
      )}
      <button type="button" aria-label={allLocked ? translate('解锁素材') : translate('锁定素材')} title={allLocked ? translate('解锁素材') : translate('锁定素材')} aria-pressed={allLocked} onClick={props.onToggleLock}>
        <Icon name={allLocked ? 'unlock' : 'lock'} />
      </button>
      <Popover
        open={layerOpen}
        onClose={() => setLayerOpen(false)}
        anchor={
          <button type="button" aria-label={translate('图层顺序')} title={layerOpen ? undefined : translate('图层顺序')} aria-haspopup="menu" aria-expanded={layerOpen} disabled={allLocked} onClick={() => setLayerOpen((open) => !open)}>
            <Icon name="layers" />
          </button>
        }
      >
        <div role="menu" aria-label={translate('图层顺序')} className="layer-menu">
          {LAYER_ENTRIES.map((entry) => (
            <button
              key={entry.mode}
              type="button"
              role="menuitem"
              onClick={() => {
                setLayerOpen(false);
                props.onLayer(entry.mode);
              }}
            >
              <span>{entry.label()}</span>
              <kbd>{entry.keys}</kbd>
            </button>
          ))}
        </div>
      </Popover>
      <button type="button" aria-label={translate('删除所选')} title={translate('删除所选（可撤销）')} disabled={locked} onClick={props.onDelete}><Icon name="delete" /></button>
    </div>
  );
}
