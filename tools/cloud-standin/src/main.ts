// Command line of the stand-in cloud service.
//
//   node --import tsx src/main.ts [options]
//     --port N              port on 127.0.0.1 (default: one the system picks)
//     --port-file PATH      write the port there once listening (atomically: readers never see a part)
//     --tls-dir DIR         serve HTTPS with a CA and certificate generated into DIR (DIR/ca.pem)
//     --state-dir DIR       keep accounts, sessions and cloud data in DIR across restarts (default:
//                           in memory only); a damaged state is refused, never reset
//     --account EMAIL:PW    an account to start with (repeatable)
//     --otp-code CODE       every one-time code is CODE
//     --auto-approve        the browser sign-in page signs in at once with the default account
//     --no-signup           unknown e-mail addresses do not create accounts
//     --announce-codes      print one-time codes on standard error
//     --exit-on-stdin-close end when standard input closes (so a test's child never outlives it)
//     --max-lifetime S      end after S seconds whatever happens
import { renameSync, writeFileSync } from "node:fs";

import { StateFolder } from "./persist.ts";
import { createStandin, type StandinOptions } from "./standin.ts";
import { State } from "./state.ts";
import { generateTlsMaterial } from "./tls.ts";

interface Cli {
  port: number;
  portFile: string | null;
  tlsDir: string | null;
  stateDir: string | null;
  accounts: [string, string][];
  otpCode: string | null;
  autoApprove: boolean;
  signup: boolean;
  announceCodes: boolean;
  exitOnStdinClose: boolean;
  maxLifetime: number | null;
}

function usage(message: string): never {
  process.stderr.write(`cloud-standin: ${message}\n`);
  process.exit(2);
}

function parse(argv: string[]): Cli {
  const cli: Cli = {
    port: 0,
    portFile: null,
    tlsDir: null,
    stateDir: null,
    accounts: [],
    otpCode: null,
    autoApprove: false,
    signup: true,
    announceCodes: false,
    exitOnStdinClose: false,
    maxLifetime: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]!;
    const value = () => {
      const v = argv[++i];
      if (v === undefined) usage(`${arg} needs a value`);
      return v;
    };
    switch (arg) {
      case "--port": {
        const n = Number(value());
        if (!Number.isInteger(n) || n < 0 || n > 65535) usage("--port must be 0..65535");
        cli.port = n;
        break;
      }
      case "--port-file":
        cli.portFile = value();
        break;
      case "--tls-dir":
        cli.tlsDir = value();
        break;
      case "--state-dir":
        cli.stateDir = value();
        break;
      case "--account": {
        const v = value();
        const colon = v.indexOf(":");
        if (colon <= 0) usage("--account needs EMAIL:PASSWORD");
        cli.accounts.push([v.slice(0, colon), v.slice(colon + 1)]);
        break;
      }
      case "--otp-code":
        cli.otpCode = value();
        break;
      case "--auto-approve":
        cli.autoApprove = true;
        break;
      case "--no-signup":
        cli.signup = false;
        break;
      case "--announce-codes":
        cli.announceCodes = true;
        break;
      case "--exit-on-stdin-close":
        cli.exitOnStdinClose = true;
        break;
      case "--max-lifetime": {
        const n = Number(value());
        if (!(n > 0)) usage("--max-lifetime must be positive");
        cli.maxLifetime = n;
        break;
      }
      default:
        usage(`unknown option ${arg}`);
    }
  }
  return cli;
}

async function main(): Promise<void> {
  const cli = parse(process.argv.slice(2));
  const options: StandinOptions = { port: cli.port };
  if (cli.tlsDir !== null) {
    const material = generateTlsMaterial(cli.tlsDir);
    options.tls = { key: material.key, cert: material.cert };
  }
  const state = new State();
  let folder: StateFolder | null = null;
  if (cli.stateDir !== null) {
    folder = new StateFolder(cli.stateDir);
    folder.load(state);
  }
  state.startup = (state) => {
    state.config.autoSignup = cli.signup;
    state.config.autoApprove = cli.autoApprove;
    state.config.fixedOtpCode = cli.otpCode;
    state.config.announceCodes = cli.announceCodes;
    for (const [email, password] of cli.accounts) state.addAccount(email, password);
  };
  state.startup(state);
  if (folder !== null) {
    const kept = folder;
    state.onChange = () => kept.save(state);
    kept.save(state);
  }
  const standin = await createStandin({ ...options, state });

  let stopping = false;
  const stop = (code: number) => {
    if (stopping) return;
    stopping = true;
    standin.close().finally(() => process.exit(code));
    setTimeout(() => process.exit(code), 2000).unref();
  };
  process.on("SIGTERM", () => stop(0));
  process.on("SIGINT", () => stop(0));
  process.on("SIGHUP", () => stop(0));
  if (cli.exitOnStdinClose) {
    process.stdin.on("end", () => stop(0));
    process.stdin.on("close", () => stop(0));
    process.stdin.on("error", () => stop(0));
    process.stdin.resume();
  }
  if (cli.maxLifetime !== null) setTimeout(() => stop(0), cli.maxLifetime * 1000).unref();

  if (cli.portFile !== null) {
    const temp = `${cli.portFile}.${process.pid}.tmp`;
    writeFileSync(temp, `${standin.port}\n`);
    renameSync(temp, cli.portFile);
  }
  process.stdout.write(`cloud-standin listening on ${standin.url}\n`);
}

main().catch((err: unknown) => {
  process.stderr.write(`cloud-standin: ${err instanceof Error ? err.message : String(err)}\n`);
  process.exit(1);
});
