// The application root. It grows into the account gate and the board as the interface lands.
export function App() {
  return (
    <main className="app-root">
      <h1>KelpDawn</h1>
    </main>
  );
}
