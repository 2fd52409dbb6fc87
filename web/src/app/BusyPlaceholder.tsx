// A spinner with an optional text, filling the area it stands in.
export function BusyPlaceholder({ text }: { text?: string }) {
  return (
    <div className="gate-status" role="status" aria-busy="true">
      <span className="spinner" aria-hidden="true" />
      {text !== undefined && <span>{text}</span>}
    </div>
  );
}
