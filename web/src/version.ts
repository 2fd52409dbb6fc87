// The interface's own version: the update flow compares releases with it; the shell is not asked.
export const INTERFACE_VERSION = '1.1.2';
