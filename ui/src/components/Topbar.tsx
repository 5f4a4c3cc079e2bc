import logo from "../assets/logo.webp?inline";
import type { LmStatus } from "../types";

export function Topbar({ serverStatus }: { serverStatus: LmStatus }) {
  const online = serverStatus.serverReachable;
  return (
    <header class="topbar">
      <div class="brand" role="group" aria-label="Corvia Wiki AI">
        <img class="brand-logo" src={logo} alt="Corvia" width={124} height={36} />
        <span class="brand-badge" aria-hidden="true">
          WIKI AI
        </span>
      </div>
      <span class="topbar-separator">Public Beta · solo uso locale</span>
      <div class={`connection-pill ${online ? "online" : "offline"}`}>
        <span class="dot" aria-hidden="true"></span> {online ? "LM Studio connesso" : "LM Studio non connesso"}
      </div>
    </header>
  );
}
