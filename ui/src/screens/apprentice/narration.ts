// Lesson narration: the owner's microphone, taken down to 16 kHz mono and sent in clips of about
// three seconds to the back end, which transcribes them on this computer. Audio is captured only
// while a lesson records and the owner has turned the microphone on, and goes nowhere but the
// narration clip command. At most one clip is in flight: a second full buffer while one is still
// sent stops the narration instead of queueing audio.

export const TARGET_RATE = 16_000;
export const CLIP_SAMPLES = 48_000;
export const BLOCK_SIZE = 4096;

/**
 * Appends one block of microphone samples at `sampleRate`, taking the sample at the floor of each
 * position 0, r, 2r, … with r = sampleRate ÷ 16000 (every third sample at 48 kHz).
 */
export function decimate(block: ArrayLike<number>, sampleRate: number, into: number[]): void {
  const step = sampleRate / TARGET_RATE;
  for (let position = 0; position < block.length; position += step) into.push(block[Math.floor(position)]);
}

/** A WAV file: 16 kHz, mono, 16-bit little-endian PCM, with its 44-byte header. */
export function wavBytes(samples: ArrayLike<number>): Uint8Array {
  const data = samples.length * 2;
  const bytes = new Uint8Array(44 + data);
  const view = new DataView(bytes.buffer);
  const ascii = (at: number, text: string) => [...text].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + data, true);
  ascii(8, 'WAVEfmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, TARGET_RATE, true);
  view.setUint32(28, TARGET_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, data, true);
  for (let i = 0; i < samples.length; i += 1) {
    const clamped = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(44 + i * 2, Math.round(clamped * 32767), true);
  }
  return bytes;
}

/** Standard base64 of bytes. */
export function base64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export const MESSAGES = {
  behind: 'Local transcription cannot keep up. Narration stopped.',
  unavailable: 'Local transcription unavailable. Install local Voice and try again.',
  finalClip: 'The final narration clip could not be saved.',
  start: 'Microphone or local narration service unavailable.',
} as const;

export interface Microphone {
  /** Stops its tracks: the system's recording indicator goes out. */
  stop(): void;
}

export interface AudioGraph {
  close(): void;
}

/** What the capture needs from the page: the back end, the microphone and the audio graph. */
export interface NarrationDeps {
  narration(lesson: string, action: 'start' | 'stop'): Promise<unknown>;
  sendClip(lesson: string, wavBase64: string): Promise<unknown>;
  openMicrophone(): Promise<Microphone>;
  /** Feeds `onBlock` with blocks of the microphone's samples at its own rate; nothing is heard. */
  connect(microphone: Microphone, onBlock: (samples: Float32Array, sampleRate: number) => void): AudioGraph;
}

export interface NarrationState {
  starting: boolean;
  on: boolean;
  message: string | null;
}

interface Session {
  lesson: string;
  microphone: Microphone | null;
  graph: AudioGraph | null;
  buffer: number[];
  inflight: Promise<unknown> | null;
}

export class NarrationCapture {
  private lesson: string | null = null;
  // The capture that runs or is starting. A block or reply of an older one finds it replaced and
  // does nothing.
  private session: Session | null = null;
  private state: NarrationState = { starting: false, on: false, message: null };

  constructor(
    private readonly deps: NarrationDeps,
    private readonly onState: (state: NarrationState) => void,
  ) {}

  private set(patch: Partial<NarrationState>) {
    this.state = { ...this.state, ...patch };
    this.onState(this.state);
  }

  /** The lesson recording now; any change ends the capture, without a final clip. */
  setLesson(lesson: string | null): void {
    if (lesson === this.lesson) return;
    this.lesson = lesson;
    if (this.session) void this.stop(false);
  }

  async enable(): Promise<void> {
    const lesson = this.lesson;
    if (!lesson || this.session) return;
    const session: Session = { lesson, microphone: null, graph: null, buffer: [], inflight: null };
    this.session = session;
    this.set({ starting: true });
    try {
      await this.deps.narration(lesson, 'start');
      if (this.session !== session) return;
      session.microphone = await this.deps.openMicrophone();
      // The lesson changed (or the screen went) while the microphone was asked for.
      if (this.session !== session) {
        session.microphone.stop();
        return;
      }
      session.graph = this.deps.connect(session.microphone, (samples, rate) => this.block(session, samples, rate));
      this.set({ message: null, on: true, starting: false });
    } catch {
      if (this.session !== session) {
        session.microphone?.stop();
        return;
      }
      await this.stop(false);
      this.set({ message: MESSAGES.start });
    }
  }

  private block(session: Session, samples: ArrayLike<number>, rate: number): void {
    if (this.session !== session || !this.state.on) return;
    decimate(samples, rate, session.buffer);
    if (session.buffer.length < CLIP_SAMPLES) return;
    if (session.inflight) {
      this.set({ message: MESSAGES.behind });
      void this.stop(false);
      return;
    }
    const clip = session.buffer;
    session.buffer = [];
    const sent: Promise<unknown> = this.deps.sendClip(session.lesson, base64(wavBytes(clip))).then(
      () => undefined,
      () => {
        if (this.session !== session) return;
        this.set({ message: MESSAGES.unavailable });
        void this.stop(false);
      },
    );
    session.inflight = sent;
    void sent.then(() => {
      if (session.inflight === sent) session.inflight = null;
    });
  }

  /**
   * Releases the microphone and the audio graph and tells the back end. A final stop (the owner's
   * button) first sends what was heard since the last clip.
   */
  async stop(final: boolean): Promise<void> {
    const session = this.session;
    if (!session) return;
    this.session = null;
    session.graph?.close();
    session.microphone?.stop();
    this.set({ on: false, starting: false });
    if (final) {
      await session.inflight?.catch(() => undefined);
      if (session.buffer.length > 0) {
        try {
          await this.deps.sendClip(session.lesson, base64(wavBytes(session.buffer)));
        } catch {
          this.set({ message: MESSAGES.finalClip });
        }
      }
    }
    await this.deps.narration(session.lesson, 'stop').catch(() => undefined);
  }
}
