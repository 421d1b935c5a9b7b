"""A plain numpy model of the speech enhancer, written from its description,
with onnxruntime running the original ONNX networks.

The ONNX graphs take whole sequences and keep no state between calls, but they
are strictly causal: row t of a run over frames 0..n equals a run over frames
0..t. So each network runs once over exactly the frames on which the enhancer
ran it (enc on every analysed hop, erb_dec and df_dec only where their stage
applies), and hop t reads row t of that run. The signal processing is in
float64, the network inputs in float32.
"""

from __future__ import annotations

import copy
import configparser
import dataclasses
import math
import pathlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def model_dir() -> pathlib.Path:
    """The original ONNX networks and config.ini, as the repository keeps them."""
    return ROOT / "audio" / "speech_enhancement" / "data" / "source"


def erb_fb(sr: int, fft_size: int, nb_erb: int, min_nb_erb_freqs: int) -> list[int]:
    f32 = np.float32
    erb_high = f32(np.log1p(f32(sr // 2) / f32(228.84552))) * f32(9.265)
    step = erb_high / f32(nb_erb)
    freq_width = f32(sr) / f32(fft_size)
    widths, prev, over = [], 0, 0
    for i in range(1, nb_erb + 1):
        f = (f32(np.exp(f32(i) * step / f32(9.265))) - f32(1)) * f32(228.84552)
        x = float(f / freq_width)
        fb = max(0, int(math.floor(x + 0.5)))
        n = fb - prev - over
        if n < min_nb_erb_freqs:
            over, n = min_nb_erb_freqs - n, min_nb_erb_freqs
        else:
            over = 0
        widths.append(n)
        prev = fb
    widths[-1] += 1
    widths[-1] += fft_size // 2 + 1 - sum(widths)
    return widths


class Spectral:
    """Transforms, ERB features and normalisation states of one channel."""

    def __init__(self, sr, fft_size, hop_size, nb_erb, min_nb_erb_freqs, nb_df):
        self.fft, self.hop = fft_size, hop_size
        i = np.arange(fft_size)
        s = np.sin(0.5 * np.pi * (i + 0.5) / (fft_size // 2))
        self.window = np.sin(0.5 * np.pi * s * s).astype(np.float32).astype(np.float64)
        self.wnorm = 1.0 / (fft_size * fft_size / (2 * hop_size))
        self.widths = erb_fb(sr, fft_size, nb_erb, min_nb_erb_freqs)
        self.band_of_bin = np.repeat(np.arange(nb_erb), self.widths)
        self.analysis_mem = np.zeros(fft_size - hop_size)
        self.synthesis_mem = np.zeros(fft_size - hop_size)
        self.mean = -60.0 - np.arange(nb_erb) * (30.0 / (nb_erb - 1))
        self.unit = 0.001 - np.arange(nb_df) * (0.0009 / (nb_df - 1))

    def analysis(self, hop):
        frame = np.concatenate([self.analysis_mem, hop]) * self.window
        self.analysis_mem = np.concatenate([self.analysis_mem, hop])[-len(self.analysis_mem):]
        return np.fft.rfft(frame) * self.wnorm

    def synthesis(self, spec):
        x = np.fft.irfft(spec, self.fft) * self.fft * self.window
        out = x[: self.hop] + self.synthesis_mem[: self.hop]
        mem = np.concatenate([self.synthesis_mem[self.hop:], np.zeros(self.hop)])
        self.synthesis_mem = mem + x[self.hop:]
        return out

    def feat_erb(self, spec, alpha):
        power = np.abs(spec) ** 2
        bands = np.bincount(self.band_of_bin, power) / np.asarray(self.widths)
        db = 10.0 * np.log10(bands + 1e-10)
        self.mean = self.mean * alpha + db * (1 - alpha)
        return (db - self.mean) / 40.0

    def feat_cplx(self, spec, alpha):
        x = spec[: len(self.unit)]
        self.unit = self.unit * alpha + np.abs(x) * (1 - alpha)
        return x / np.sqrt(self.unit)

    def apply_mask(self, spec, gains):
        return spec * gains[self.band_of_bin]


@dataclasses.dataclass
class Settings:
    atten_lim_db: float = 100.0
    min_db: float = -10.0
    max_erb_db: float = 30.0
    max_df_db: float = 20.0
    post_filter: bool = False
    beta: float = 0.02


@dataclasses.dataclass
class HopRecord:
    silent: bool = False  # the quiet shortcut: zeros out, nothing runs
    enc_row: int = -1  # row of the enc run, -1 when enc did not run
    erb_row: int = -1
    df_row: int = -1
    muted: bool = False  # zero gains below the minimum threshold
    lsnr: float = 0.0


def post_filter(noisy, enh, beta):
    g = np.clip(np.abs(enh) / (np.abs(noisy) + 1e-12), 1e-12, 1.0)
    g_sin = g * np.sin(g * np.pi / 2)
    return enh * (1 + beta) / (1 + beta * (g / g_sin) ** 2)


class Reference:
    def __init__(self, directory: pathlib.Path | None = None):
        import onnxruntime as ort

        d = directory or model_dir()
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = 1
        opts.inter_op_num_threads = 1
        self.nets = {
            name: ort.InferenceSession(str(d / f"{name}.onnx"), opts, providers=["CPUExecutionProvider"])
            for name in ("enc", "erb_dec", "df_dec")
        }
        ini = configparser.ConfigParser()
        ini.read(d / "config.ini")
        df, dfn = ini["df"], ini["deepfilternet"]
        self.sr, self.fft, self.hop = int(df["sr"]), int(df["fft_size"]), int(df["hop_size"])
        self.nb_erb, self.nb_df = int(df["nb_erb"]), int(df["nb_df"])
        self.min_erb = int(df["min_nb_erb_freqs"])
        self.df_order = int(df.get("df_order", dfn.get("df_order")))
        self.conv_lookahead = int(dfn["conv_lookahead"])
        df_lookahead = int(df.get("df_lookahead", dfn.get("df_lookahead")))
        self.lookahead = max(self.conv_lookahead, df_lookahead)
        self.alpha = self.norm_alpha(self.sr, self.hop, float(df["norm_tau"]))

    @staticmethod
    def norm_alpha(sr, hop, tau):
        a = float(np.float32(math.exp(-(hop / sr) / tau)))
        p = 3
        while True:
            r = math.floor(a * 10**p + 0.5) / 10**p
            if r < 1.0:
                return r
            p += 1

    def spectral(self):
        return Spectral(self.sr, self.fft, self.hop, self.nb_erb, self.min_erb, self.nb_df)

    def run(self, name, **inputs):
        return self.nets[name].run(None, {k: np.ascontiguousarray(v, np.float32) for k, v in inputs.items()})

    @staticmethod
    def factor(atten_lim_db):
        lim = abs(atten_lim_db)
        if lim >= 100:
            return None
        if lim < 0.01:
            return 1.0
        return float(np.float32(10 ** (-lim / 20)))

    def features(self, spectral, hops):
        """Features of hops analysed from this spectral state on, none skipped."""
        s = copy.deepcopy(spectral)
        erb, spec = [], []
        for hop in hops:
            x = s.analysis(hop)
            erb.append(s.feat_erb(x, self.alpha))
            spec.append(s.feat_cplx(x, self.alpha))
        return erb, spec

    def run_enc(self, erb, spec):
        c = np.asarray(spec)  # [T, nb_df] complex
        feat_spec = np.stack([c.real, c.imag])[None]  # [1, 2, T, nb_df]
        out = self.run("enc", feat_erb=np.asarray(erb)[None, None], feat_spec=feat_spec)
        return dict(zip(("e0", "e1", "e2", "e3", "emb", "c0", "lsnr"), out))

    def plan(self, signal, st: Settings):
        """First pass: which networks run on which hop. enc runs lazily over
        the rest of the signal, again after each silent stretch."""
        hops = signal.reshape(-1, self.hop).astype(np.float64)
        f = self.factor(st.atten_lim_db)
        spectral = self.spectral()
        erb, spec, enc, records = [], [], None, []
        valid = 0  # rows of enc computed on exactly the hops analysed
        quiet = 0
        for t, hop in enumerate(hops):
            r = HopRecord()
            records.append(r)
            quiet = quiet + 1 if float(np.mean(hop**2)) < 1e-7 else 0
            if quiet > 5:
                r.silent = True
                valid = min(valid, len(erb))
                continue
            if f == 1.0:
                spectral.analysis(hop)
                continue
            k = len(erb)
            if k >= valid:
                more_erb, more_spec = self.features(spectral, hops[t:])
                enc = self.run_enc(erb + more_erb, spec + more_spec)
                valid = enc["lsnr"].shape[1]
            x = spectral.analysis(hop)
            erb.append(spectral.feat_erb(x, self.alpha))
            spec.append(spectral.feat_cplx(x, self.alpha))
            r.enc_row = k
            r.lsnr = float(enc["lsnr"][0, k, 0])
            stage1 = st.min_db <= r.lsnr <= st.max_erb_db
            r.erb_row = k if stage1 else -1
            r.df_row = k if stage1 and r.lsnr <= st.max_df_db else -1
            r.muted = r.lsnr < st.min_db
            quiet = 0 if stage1 or r.muted else quiet + 1
        return records, enc

    def process(self, signal, st: Settings | None = None):
        """The enhanced signal (same length) and the per-hop records."""
        st = st or Settings()
        records, enc = self.plan(signal, st)
        erb_rows = [r.enc_row for r in records if r.erb_row >= 0]
        df_rows = [r.enc_row for r in records if r.df_row >= 0]
        gains = coefs = None
        if erb_rows:
            rows = np.asarray(erb_rows)
            (m,) = self.run(
                "erb_dec",
                emb=enc["emb"][:, rows],
                e3=enc["e3"][:, :, rows],
                e2=enc["e2"][:, :, rows],
                e1=enc["e1"][:, :, rows],
                e0=enc["e0"][:, :, rows],
            )
            gains = dict(zip(erb_rows, m[0, 0].astype(np.float64)))
        if df_rows:
            rows = np.asarray(df_rows)
            c, _ = self.run("df_dec", emb=enc["emb"][:, rows], c0=enc["c0"][:, :, rows])
            c = c[0].reshape(len(df_rows), self.nb_df, self.df_order, 2).astype(np.float64)
            coefs = dict(zip(df_rows, c[..., 0] + 1j * c[..., 1]))

        f = self.factor(st.atten_lim_db)
        hops = signal.reshape(-1, self.hop).astype(np.float64)
        spectral = self.spectral()
        n_freqs = self.fft // 2 + 1
        enh_hist = [np.zeros(n_freqs, complex) for _ in range(self.df_order + self.conv_lookahead)]
        filt_hist = [np.zeros(n_freqs, complex) for _ in range(max(self.df_order, self.lookahead))]
        out = np.zeros_like(hops)
        for t, (hop, r) in enumerate(zip(hops, records)):
            if r.silent:
                continue
            x = spectral.analysis(hop)
            enh_hist = enh_hist[1:] + [x.copy()]
            filt_hist = filt_hist[1:] + [x.copy()]
            if f == 1.0:
                out[t] = hop
                continue
            s = enh_hist[self.df_order - 1]
            if r.erb_row >= 0:
                s = spectral.apply_mask(s, gains[r.enc_row])
            elif r.muted:
                s = np.zeros_like(s)
            enh_hist[self.df_order - 1] = s
            e = s.copy()
            if r.df_row >= 0:
                c = coefs[r.enc_row]  # [nb_df, df_order]
                e[: self.nb_df] = 0
                for k in range(self.df_order):
                    e[: self.nb_df] += filt_hist[k][: self.nb_df] * c[:, k]
            noisy = filt_hist[max(self.lookahead, self.df_order) - self.lookahead - 1]
            if st.post_filter and r.erb_row >= 0:
                e = post_filter(noisy, e, st.beta)
            if f is not None:
                e = e * (1 - f) + noisy * f
            out[t] = spectral.synthesis(e)
        return out.reshape(-1), records
