// The collector window's page. The collector view mounts here.
export function CollectorPage() {
  return <div className="collector-window" />;
}
