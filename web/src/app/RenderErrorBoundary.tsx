// Contains a rendering failure anywhere below it: the page shows the fatal screen instead of a
// blank window, and nothing is written on its behalf.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { translate } from '../base/i18n/translate';
import { FatalScreen } from './FatalScreen';

export const RENDER_MESSAGE_LIMIT = 3_000;

/** The message shown for a rendering failure: its message (or text), at most 3,000 characters. */
export function renderFailureMessage(error: unknown): string {
  let text: string;
  if (error instanceof Error) text = error.message;
  else if (typeof error === 'string') text = error;
  else {
    try {
      text = String(error);
    } catch {
      text = '';
    }
  }
  return text === '' ? '未知界面错误' : text.slice(0, RENDER_MESSAGE_LIMIT);
}

interface State {
  message: string | null;
}

export class RenderErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { message: null };

  static getDerivedStateFromError(error: unknown): State {
    return { message: renderFailureMessage(error) };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('KelpDawn render error:', error, info.componentStack);
  }

  override render(): ReactNode {
    if (this.state.message === null) return this.props.children;
    return (
      <FatalScreen
        heading={translate('界面遇到了一个问题')}
        text={translate('本地画布没有被清空。重新载入后，会尝试恢复已保存或暂存的内容。')}
        detail={this.state.message === '未知界面错误' ? translate('未知界面错误') : this.state.message}
        action={translate('重新载入')}
        onAction={() => window.location.reload()}
      />
    );
  }
}
