// A whole-area screen for a failure the view cannot go past: heading, explanation, the failure as
// technical detail and one button.
import { TechnicalDetail } from '../base/ui/TechnicalDetail';
import { Logo } from '../base/ui/Logo';

export interface FatalScreenProps {
  heading: string;
  text: string;
  detail: string;
  action: string;
  onAction: () => void;
}

export function FatalScreen({ heading, text, detail, action, onAction }: FatalScreenProps) {
  return (
    <div className="fatal-screen" role="alert">
      <div className="fatal-card">
        <Logo size={44} />
        <h1>{heading}</h1>
        <p>{text}</p>
        {detail !== '' && <TechnicalDetail detail={detail} />}
        <button type="button" className="primary-button" onClick={onAction}>
          {action}
        </button>
      </div>
    </div>
  );
}
