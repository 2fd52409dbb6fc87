// The live registry as a hook of the main window: one registry for the window's life, redrawn when
// a session reports, and kept in step with the workspace and the canvas list after every render.
import { useEffect, useRef, useSyncExternalStore } from 'react';
import { LiveRegistry, type LiveRegistryOptions } from './registry';

export function useLiveRegistry(options: LiveRegistryOptions): LiveRegistry {
  const latest = useRef(options);
  const holder = useRef<LiveRegistry | null>(null);
  latest.current = options;
  if (holder.current === null) {
    // The registry reads rows and leases through the latest options of every render.
    holder.current = new LiveRegistry({
      ...options,
      lease: (lifetime) => latest.current.lease(lifetime),
      readBindings: (context) => latest.current.readBindings(context),
      rows: () => latest.current.rows(),
      rowsKnown: () => latest.current.rowsKnown(),
    });
  }
  const registry = holder.current;
  useSyncExternalStore(registry.subscribe, registry.getVersion);
  useEffect(() => {
    registry.reconcile();
  });
  useEffect(() => {
    registry.attach();
    return () => registry.dispose();
  }, [registry]);
  return registry;
}
