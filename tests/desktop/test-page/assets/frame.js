// Tells the page that framed this one where it loaded and whether it got the bridge.
parent.postMessage({ frame: location.href, bridge: typeof window.korvellaHost }, "*");
