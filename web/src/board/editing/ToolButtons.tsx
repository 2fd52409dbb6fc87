// The board toolbar's tool buttons: select and hand, text and arrow, the shape menu, the pen with
// its options, and the snapping switch.
import { useEffect, useRef, useState } from 'react';
import { translate } from '../../base/i18n/translate';
import { useNativeTooltipsOff } from '../../base/ui/nativeTooltips';
import { ColorControl } from './ColorControl';
import { PEN_WIDTH, SHAPE_TOOLS, toggleTool, type Pen, type ShapeTool, type Tool } from './drawing';

const SHAPE_ICONS: Record<ShapeTool, string> = { rectangle: '▭', ellipse: '◯', triangle: '△', diamond: '◇' };

function shapeName(tool: ShapeTool): string {
  switch (tool) {
    case 'rectangle': return translate('矩形');
    case 'ellipse': return translate('圆形');
    case 'triangle': return translate('三角形');
    default: return translate('菱形');
  }
}

export function ShapeMenu({ tool, onToolChange }: { tool: Tool; onToolChange: (tool: Tool) => void }) {
  const [open, setOpen] = useState(false);
  useNativeTooltipsOff(open);
  const anchor = useRef<HTMLDivElement>(null);
  const active = (SHAPE_TOOLS as readonly string[]).includes(tool) ? (tool as ShapeTool) : null;
  useEffect(() => {
    if (!open) return;
    const outside = (event: Event) => {
      if (!anchor.current?.contains(event.target as Node)) setOpen(false);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.stopPropagation();
        event.preventDefault();
        setOpen(false);
      }
    };
    const blur = () => setOpen(false);
    window.addEventListener('pointerdown', outside, true);
    window.addEventListener('contextmenu', outside, true);
    window.addEventListener('keydown', key, true);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('pointerdown', outside, true);
      window.removeEventListener('contextmenu', outside, true);
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('blur', blur);
    };
  }, [open]);
  return (
    <div className="tool-anchor" ref={anchor}>
      <button
        type="button"
        aria-label={translate('图形工具')}
        title={open ? undefined : translate('图形')}
        aria-pressed={active !== null}
        onClick={() => {
          if (active) {
            setOpen(false);
            onToolChange('select');
          } else setOpen((value) => !value);
        }}
      >
        {SHAPE_ICONS[active ?? 'rectangle']}
      </button>
      <button type="button" aria-label={translate('更多图形')} aria-expanded={open} onClick={() => setOpen((value) => !value)}>
        ▾
      </button>
      {open && (
        <div className="tool-popover shape-menu" role="menu" aria-label={translate('选择图形')}>
          {SHAPE_TOOLS.map((shape) => (
            <button
              key={shape}
              type="button"
              role="menuitemradio"
              aria-checked={tool === shape}
              onClick={() => {
                onToolChange(toggleTool(tool, shape));
                setOpen(false);
              }}
            >
              {SHAPE_ICONS[shape]} {translate('绘制{v0}', { v0: shapeName(shape) })}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function PenTool({ active, pen, onSelect, onChange }: { active: boolean; pen: Pen; onSelect: () => void; onChange: (pen: Pen) => void }) {
  return (
    <div className="tool-anchor">
      <button type="button" aria-label={translate('画笔')} title={active ? undefined : translate('画笔 · Esc 退出')} aria-pressed={active} onClick={onSelect}>
        ✎
      </button>
      {active && (
        <div className="tool-popover" role="group" aria-label={translate('画笔设置')}>
          <ColorControl
            label={translate('画笔')}
            color={pen.color}
            opacity={pen.opacity}
            fallback={pen.color}
            onChange={(color, opacity) => onChange({ ...pen, color: !color || color === 'none' ? pen.color : color, opacity })}
          />
          <label className="color-control-row">
            {translate('粗细')}
            <input
              type="range"
              min={PEN_WIDTH.min}
              max={PEN_WIDTH.max}
              step={1}
              aria-label={translate('画笔粗细')}
              value={pen.width}
              onChange={(e) => onChange({ ...pen, width: Number(e.target.value) })}
            />
            <span className="pen-sample" style={{ width: pen.width, height: pen.width, background: pen.color, opacity: pen.opacity }} />
            <span>{pen.width}</span>
          </label>
        </div>
      )}
    </div>
  );
}

export interface ToolButtonsProps {
  tool: Tool;
  onToolChange: (tool: Tool) => void;
  readOnly?: boolean;
  pen: Pen;
  onPenChange: (pen: Pen) => void;
  snapping: boolean;
  onSnappingChange: (on: boolean) => void;
}

export function ToolButtons({ tool, onToolChange, readOnly, pen, onPenChange, snapping, onSnappingChange }: ToolButtonsProps) {
  const drawLabel = (name: string) => translate('绘制{v0}', { v0: name });
  return (
    <>
      <button type="button" aria-label={translate('选择工具')} title={translate('选择工具 (V)')} aria-pressed={tool === 'select'} onClick={() => onToolChange('select')}>
        ➤
      </button>
      <button type="button" aria-label={translate('平移工具')} title={translate('平移工具 (H / 空格)')} aria-pressed={tool === 'hand'} onClick={() => onToolChange('hand')}>
        <svg className="tool-icon" viewBox="0 0 16 16" aria-hidden="true">
          <path d="M5 8V3.5a1 1 0 0 1 2 0V7M7 7V2.5a1 1 0 0 1 2 0V7M9 7V3.5a1 1 0 0 1 2 0V8M11 8V5.5a1 1 0 0 1 2 0V10a5 5 0 0 1-5 5H7.5A4.5 4.5 0 0 1 4 13.3L2.3 10.6a1 1 0 0 1 1.6-1.2L5 10.5V8" />
        </svg>
      </button>
      <span className="tool-divider" />
      {!readOnly && (
        <>
          <button type="button" aria-label={drawLabel(translate('文字'))} title={translate('文字')} aria-pressed={tool === 'text'} onClick={() => onToolChange(toggleTool(tool, 'text'))}>
            T
          </button>
          <button type="button" aria-label={drawLabel(translate('箭头'))} title={translate('箭头')} aria-pressed={tool === 'arrow'} onClick={() => onToolChange(toggleTool(tool, 'arrow'))}>
            →
          </button>
          <ShapeMenu tool={tool} onToolChange={onToolChange} />
          <PenTool active={tool === 'pen'} pen={pen} onSelect={() => onToolChange(toggleTool(tool, 'pen'))} onChange={onPenChange} />
          <button
            type="button"
            aria-label={translate('磁吸对齐')}
            title={translate('磁吸对齐 · Alt 暂时关闭')}
            aria-pressed={snapping}
            onClick={() => onSnappingChange(!snapping)}
          >
            <svg className="tool-icon" viewBox="0 0 16 16" aria-hidden="true">
              <path d="M3 2v6a5 5 0 0 0 10 0V2M3 2h3v6a2 2 0 0 0 4 0V2h3M3 5h3M10 5h3" />
            </svg>
          </button>
        </>
      )}
    </>
  );
}
