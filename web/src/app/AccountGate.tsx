// The main window's gate: checks the stored session, shows the sign-in page when there is no
// usable one, and the main view once signed in. Signed out there is no workspace store, so the
// gate itself answers the shell's quit request.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { currentShell, SHELL_EVENTS } from '../base/bridge/flag';
import { pageBridge } from '../base/bridge/nativeBridge';
import { CloudClient, type SentSessionCheck } from '../services/cloudSync/client';
import { pageSignals, systemClock } from '../services/cloudSync/clock';
import { checkAtStartup } from '../services/cloudController/startupCheck';
import type { ControllerNotice } from '../services/cloudController/types';
import { translate } from '../base/i18n/translate';
import { useLanguage } from '../base/i18n/useLanguage';
import { LocalCanvasExport } from '../features/legacy';
import type { PreferencesView } from '../base/preferences/usePreferences';
import { checkSession, gateError, keptDeviceHint, takingSentRead, type GateError, type GateState } from './gateSession';
import { loadedMainView, preloadMainView, takeStartedDeviceHint, takeStartedMetadata } from './mainWindowStart';
import { BusyPlaceholder } from './BusyPlaceholder';
import { CheckRetry } from './checkRetry';
import { SignInPage } from './SignInPage';
import { isPristineWelcome } from '../services/welcome';

const LazyMainView = lazy(preloadMainView);

export interface AccountGateProps {
  preferences: PreferencesView;
  /** The client used for the session check and the browser sign-in (tests pass their own). */
  client?: CloudClient;
}

export function AccountGate({ preferences, client: given }: AccountGateProps) {
  // The check's status and the sign-in page follow the language, which on a first start is settled
  // from the system's only after they are shown.
  useLanguage();
  const client = useMemo(() => given ?? new CloudClient({ bridge: pageBridge() }), [given]);
  const [state, setState] = useState<GateState>('checking');
  const [error, setError] = useState<GateError>(null);
  const [signingIn, setSigningIn] = useState(false);
  const [signInAddress, setSignInAddress] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  // Why the main view signed out (the session ended elsewhere, expired, or the user signed out).
  const [notice, setNotice] = useState<ControllerNotice | null>(null);
  const deviceHint = useRef<string | null>(null);
  const hintRead = useRef<Promise<void> | undefined>(undefined);
  // The service's session check sent by the check that found a stored session, until the main
  // view's controller takes it for its own first check.
  const sentCheck = useRef<SentSessionCheck | undefined>(undefined);
  const takeSentCheck = useCallback(() => {
    const check = sentCheck.current;
    sentCheck.current = undefined;
    return check;
  }, []);

  // The device hint names this device's keyring entry in the help; read once (at the page's start
  // when the page sent it then).
  hintRead.current ??= (takeStartedDeviceHint() ?? pageBridge().raw('cloud_device_hint'))
    .then(
      (reply) => {
        deviceHint.current = keptDeviceHint(reply);
      },
      () => undefined,
    );

  // Session check, on creation and on every retry; a newer check cancels an older one. The first
  // check takes the read the page's start sent. Most starts go on to the main view: its code loads
  // meanwhile.
  useEffect(() => {
    const abort = new AbortController();
    setState('checking');
    setError(null);
    sentCheck.current = undefined;
    void preloadMainView();
    void (async () => {
      const hint = hintRead.current?.then(() => deviceHint.current) ?? null;
      const sent = takeStartedMetadata();
      const gate = sent
        ? takingSentRead(
            client,
            sent.metadata,
            client.bridge,
            (check) => {
              if (!abort.signal.aborted) sentCheck.current = check;
            },
            sent.check,
          )
        : client;
      const outcome = await checkSession(gate, hint, () => void preloadMainView(), abort.signal);
      if (abort.signal.aborted) return;
      // The main view is shown once its code is in, the check's status staying until then: a main
      // view that suspended for its code would keep its placeholder for at least 300 ms after the
      // code came (the view library holds a placeholder it has just shown that long). A failed
      // load is left to the view, which meets it again and fails as before.
      if (outcome.state === 'ready') await preloadMainView().catch(() => undefined);
      if (abort.signal.aborted) return;
      setState(outcome.state);
      setError(outcome.error);
    })();
    return () => abort.abort();
  }, [client, retry]);

  // Signed out nothing is unsaved: a quit request ends the program at once.
  useEffect(() => {
    if (state === 'ready') return undefined;
    const shell = currentShell();
    if (!shell) return undefined;
    const stop = shell.listen(SHELL_EVENTS.quitRequest, () => {
      pageBridge()
        .raw('desktop_exit')
        .catch((failure: unknown) => console.error(failure));
    });
    return () => {
      void stop.then((unlisten) => unlisten(), () => undefined);
    };
  }, [state]);

  // A sign-in the user cancelled ends without an error.
  const cancelled = useRef(false);
  const signIn = useCallback(async () => {
    cancelled.current = false;
    setSigningIn(true);
    setSignInAddress(null);
    setError(null);
    setNotice(null);
    try {
      await client.signInBrowser(setSignInAddress);
      void preloadMainView();
      setState('ready');
    } catch (failure) {
      if (!cancelled.current) setError(gateError(failure, deviceHint.current));
    } finally {
      setSigningIn(false);
    }
  }, [client]);

  const cancel = useCallback(() => {
    cancelled.current = true;
    pageBridge()
      .raw('cloud_auth_browser_cancel')
      .catch((failure: unknown) => console.error(failure));
  }, []);

  const signedOut = useCallback((reason: ControllerNotice | null) => {
    sentCheck.current = undefined;
    setNotice(reason);
    setState('prompt');
  }, []);

  // The main view closed after its start-up check failed for the network: the check is asked again
  // from here, and a session it finds opens the main view (whose own check then runs). Anything
  // else it finds replaces the notice; a sign-in started meanwhile ends the retries.
  useEffect(() => {
    if (state !== 'prompt' || notice?.retry !== true) return undefined;
    const retry = new CheckRetry({
      page: pageSignals,
      clock: systemClock,
      check: () => checkAtStartup(client, () => deviceHint.current),
      settle: (finding) => {
        if (finding.found && finding.session !== null) {
          void preloadMainView();
          setNotice(null);
          setState('ready');
        } else {
          setNotice(finding.notice);
        }
      },
    });
    retry.start();
    return () => retry.stop();
  }, [state, notice, client]);

  if (state === 'ready') {
    const MainView = loadedMainView() ?? LazyMainView;
    return (
      <Suspense fallback={<BusyPlaceholder />}>
        <MainView cloudOnly onSignedOut={signedOut} preferences={preferences} takeSentCheck={takeSentCheck} />
      </Suspense>
    );
  }
  if (state === 'checking') return <BusyPlaceholder text={translate('正在检查登录状态…')} />;
  return (
    <SignInPage
      signingIn={signingIn}
      error={error}
      signInAddress={signInAddress}
      onSignIn={() => void signIn()}
      onCancel={cancel}
      onRetry={() => setRetry((n) => n + 1)}
      notice={notice}
      legacyExport={<LocalCanvasExport isPristineWelcome={isPristineWelcome} />}
    />
  );
}
