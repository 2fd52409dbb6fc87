// The drop-down picker of the settings: a combobox button that opens a list of options, worked
// with the pointer or the keyboard.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';

export interface SelectOption<T extends string = string> {
  value: T;
  label: string;
  disabled?: boolean;
}

export interface ThemedSelectProps<T extends string = string> {
  label: string;
  value: T;
  options: readonly SelectOption<T>[];
  onChange: (value: T) => void;
  disabled?: boolean;
}

export function ThemedSelect<T extends string>({ label, value, options, onChange, disabled = false }: ThemedSelectProps<T>) {
  const id = useId();
  const labelId = `${id}-label`;
  const listId = `${id}-list`;
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState<number | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const chosenIndex = options.findIndex((option) => option.value === value);
  const chosen = chosenIndex >= 0 ? options[chosenIndex] : undefined;

  const close = () => {
    setOpen(false);
    setHighlight(null);
  };

  const openAt = (index: number | null) => {
    setOpen(true);
    setHighlight(index);
  };

  const pick = (index: number) => {
    const option = options[index];
    if (!option || option.disabled) return;
    onChange(option.value);
    close();
  };

  useEffect(() => {
    if (!open) return;
    const outside = (event: Event) => {
      if (!rootRef.current?.contains(event.target as Node)) {
        setOpen(false);
        setHighlight(null);
      }
    };
    const blur = () => {
      setOpen(false);
      setHighlight(null);
    };
    document.addEventListener('pointerdown', outside, true);
    document.addEventListener('contextmenu', outside, true);
    window.addEventListener('blur', blur);
    return () => {
      document.removeEventListener('pointerdown', outside, true);
      document.removeEventListener('contextmenu', outside, true);
      window.removeEventListener('blur', blur);
    };
  }, [open]);

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    const last = options.length - 1;
    const start = chosenIndex >= 0 ? chosenIndex : null;
    switch (event.key) {
      case 'Tab':
        close();
        return;
      case 'Enter':
      case ' ':
        event.preventDefault();
        if (open && highlight !== null) pick(highlight);
        else if (!open) openAt(start);
        else close();
        return;
      case 'ArrowDown':
      case 'ArrowUp': {
        event.preventDefault();
        if (!open) {
          openAt(start);
          return;
        }
        if (options.length === 0) return;
        const step = event.key === 'ArrowDown' ? 1 : -1;
        const from = highlight ?? (step > 0 ? -1 : options.length);
        setHighlight((((from + step) % options.length) + options.length) % options.length);
        return;
      }
      case 'Home':
      case 'End':
        event.preventDefault();
        if (options.length === 0) return;
        openAt(event.key === 'Home' ? 0 : last);
        return;
      case 'Escape':
        if (!open) return;
        event.preventDefault();
        event.stopPropagation();
        close();
        return;
      default:
    }
  };

  return (
    <div className={`themed-select${open ? ' open' : ''}`} ref={rootRef}>
      <span className="themed-select-label" id={labelId}>
        {label}
      </span>
      <button
        type="button"
        role="combobox"
        aria-labelledby={labelId}
        aria-expanded={open}
        aria-controls={listId}
        aria-haspopup="listbox"
        aria-activedescendant={open && highlight !== null ? `${id}-option-${highlight}` : undefined}
        disabled={disabled}
        onClick={() => (open ? close() : openAt(null))}
        onKeyDown={onKeyDown}
      >
        {chosen?.label ?? ''}
      </button>
      {open && (
        <div className="themed-select-list" role="listbox" id={listId} aria-labelledby={labelId}>
          {options.map((option, index) => (
            <button
              type="button"
              role="option"
              key={option.value}
              id={`${id}-option-${index}`}
              aria-selected={option.value === value}
              aria-disabled={option.disabled || undefined}
              disabled={option.disabled}
              className={index === highlight ? 'highlighted' : undefined}
              tabIndex={-1}
              onClick={() => pick(index)}
            >
              <span className="themed-select-check" aria-hidden="true">
                {option.value === value ? '✓' : ''}
              </span>
              {option.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
