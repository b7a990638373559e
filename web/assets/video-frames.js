// The frames a <video> shows, as they come: onFrame(mediaMs) for each new frame while it plays, and for the
// frame it settles on once loaded, after a seek, a pause or its end. The engine's requestVideoFrameCallback
// names each frame where the engine calls it; WebKitGTK drawing its pages without GL compositing never does, so
// while the video plays its time is also read on each animation frame, until that callback is heard.
// Answers a function that stops following.
export function followFrames(video, onFrame) {
  let stopped = false;
  let heard = false; // the engine's callback came while the video played
  let lastMs = -1;
  let request = 0;

  const show = (ms, again = false) => {
    if (stopped || (!again && ms === lastMs)) return;
    lastMs = ms;
    onFrame(ms);
  };

  const callback = (_now, meta) => {
    if (stopped) return;
    if (!video.paused) heard = true;
    show(meta.mediaTime * 1000);
    video.requestVideoFrameCallback(callback);
  };
  if (typeof video.requestVideoFrameCallback === "function") video.requestVideoFrameCallback(callback);

  const tick = () => {
    request = 0;
    if (stopped || video.paused || video.ended) return;
    if (!heard) show(video.currentTime * 1000);
    request = requestAnimationFrame(tick);
  };
  const playing = () => {
    if (!request && !stopped) request = requestAnimationFrame(tick);
  };
  const settled = () => {
    if (video.readyState >= 2) show(video.currentTime * 1000, true);
  };

  const events = [
    ["play", playing],
    ["playing", playing],
    ["loadeddata", settled],
    // The engine may learn the picture's size only after its metadata: the frame is drawn once it has one.
    ["resize", settled],
    ["canplay", settled],
    ["seeked", settled],
    ["pause", settled],
    ["ended", settled],
  ];
  for (const [name, handler] of events) video.addEventListener(name, handler);
  settled();
  if (!video.paused) playing();

  return () => {
    stopped = true;
    if (request) cancelAnimationFrame(request);
    for (const [name, handler] of events) video.removeEventListener(name, handler);
  };
}
