// Shows whether the local service answers, and whether the host bridge is here.
const line = document.getElementById("service");
const host = window.korvellaHost ? "inside the desktop host" : "in a browser";
fetch("http://127.0.0.1:18080/health")
  .then((reply) => reply.json())
  .then((body) => { line.textContent = `Service: ${body.status}, ${host}.`; })
  .catch(() => { line.textContent = `Service not reachable, ${host}.`; });
