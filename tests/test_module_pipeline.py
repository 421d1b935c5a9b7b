"""RavoPipeline and the effect configuration classes: inserts, lookups,
moves and typed updates with their errors, the compact JSON dump, the APM
word as the dump reports it, a voice isolation effect's life in the chain,
and the configurations' read-backs."""

import gc
import json
import math
import subprocess
import sys
import threading

import pytest

from audio_support import EXTREME_RATES, UNSUPPORTED_RATES, rate_refused, tone
from conftest import raises_with_note
from ravo_voice import (
    RavoApmConfig,
    RavoAudioDecoderConfig,
    RavoAudioEncoderConfig,
    RavoDecoder,
    RavoEffectType,
    RavoEncoder,
    RavoError,
    RavoGainControllerVersion,
    RavoNoiseSuppressionLevel,
    RavoVadConfig,
    RavoVadSensitivity,
    RavoViConfig,
)

NS_NONE = getattr(RavoNoiseSuppressionLevel, "None")
GC_NONE = getattr(RavoGainControllerVersion, "None")


def encoder_pipeline():
    return RavoEncoder(RavoAudioEncoderConfig()).pipeline


def raises_ravo_error(text, call):
    with pytest.raises(RavoError) as info:
        call()
    assert str(info.value) == text and info.value.args == (text,)


def test_insert_and_look_up():
    pipeline = encoder_pipeline()
    assert (pipeline.effect_count, pipeline.dump()) == (0, "[]")
    vad = pipeline.insert_vad(0, RavoVadConfig())
    apm = pipeline.insert_apm(0, 48000, True, RavoApmConfig())
    assert pipeline.effect_count == 2 and 0 < vad < 2**31 and 0 < apm < 2**31 and vad != apm
    assert [pipeline.get_effect_id(i) for i in range(2)] == [apm, vad]
    assert (pipeline.get_effect_index(apm), pipeline.get_effect_index(vad)) == (0, 1)
    assert pipeline.get_effect_type(vad) is RavoEffectType.Vad
    assert pipeline.get_effect_type(apm) is RavoEffectType.Apm
    pipeline.remove_effect(apm)
    assert (pipeline.effect_count, pipeline.get_effect_id(0)) == (1, vad)


def test_move_effect():
    pipeline = encoder_pipeline()
    ids = [pipeline.insert_vad(i, RavoVadConfig()) for i in range(3)]
    pipeline.move_effect(ids[0], 3)
    assert [pipeline.get_effect_id(i) for i in range(3)] == [ids[1], ids[2], ids[0]]
    pipeline.move_effect(ids[0], 0)
    assert [pipeline.get_effect_id(i) for i in range(3)] == ids
    raises_ravo_error("index 4 out of bounds for new_index (max: 3)", lambda: pipeline.move_effect(ids[0], 4))


def test_errors_leave_the_chain_unchanged():
    pipeline = encoder_pipeline()
    vad = pipeline.insert_vad(0, RavoVadConfig())
    apm = pipeline.insert_apm(1, 44100, False, RavoApmConfig())
    before = pipeline.dump()
    missing = 12345 if 12345 not in (vad, apm) else 12346
    cases = [
        ("index 5 out of bounds for index (max: 2)", lambda: pipeline.insert_vad(5, RavoVadConfig())),
        ("index 3 out of bounds for index (max: 2)", lambda: pipeline.insert_apm(3, 48000, False, RavoApmConfig())),
        ("index 2 out of bounds for index (max: 2)", lambda: pipeline.get_effect_id(2)),
        ("effect is not of type Apm", lambda: pipeline.set_apm_config(vad, RavoApmConfig())),
        ("effect is not of type Apm", lambda: pipeline.update_apm_playback(vad, [], 0)),
        ("effect is not of type Vad", lambda: pipeline.set_vad_config(apm, RavoVadConfig())),
    ] + [
        (f"effect with id {missing} not found", call)
        for call in (
            lambda: pipeline.get_effect_type(missing),
            lambda: pipeline.get_effect_index(missing),
            lambda: pipeline.remove_effect(missing),
            lambda: pipeline.move_effect(missing, 0),
            lambda: pipeline.set_vad_config(missing, RavoVadConfig()),
            lambda: pipeline.update_apm_playback(missing, [0.0], 10),
        )
    ]
    for text, call in cases:
        raises_ravo_error(text, call)
    assert pipeline.dump() == before


@pytest.mark.parametrize("call, error, parameter", [
    (lambda p: p.insert_vad(-1, RavoVadConfig()), OverflowError, "index"),
    (lambda p: p.insert_vad(0, None), TypeError, "config"),
    (lambda p: p.insert_vad(0, RavoApmConfig()), TypeError, "config"),
    (lambda p: p.insert_apm(0, 2**32, False, RavoApmConfig()), OverflowError, "playback_sample_rate"),
    (lambda p: p.insert_apm(0, 48000, 0, RavoApmConfig()), TypeError, "playback_stereo"),
    (lambda p: p.insert_apm(0, 187, False, RavoApmConfig()), ValueError, "playback_sample_rate"),
    (lambda p: p.insert_apm(0, 12_288_001, True, RavoApmConfig()), ValueError, "playback_sample_rate"),
    (lambda p: p.get_effect_type(2**32), OverflowError, "effect_id"),
    (lambda p: p.update_apm_playback(1, "abc", 0), TypeError, "samples"),
    (lambda p: p.update_apm_playback(1, b"\x00\x10", 0), TypeError, "samples"),
    (lambda p: p.update_apm_playback(1, [], -1), OverflowError, "delay_ms"),
    (lambda p: p.move_effect(1, -1), OverflowError, "new_index"),
    (lambda p: p.insert_vi(-1, RavoViConfig()), OverflowError, "index"),
    (lambda p: p.insert_vi(0, RavoVadConfig()), TypeError, "config"),
    (lambda p: p.set_vi_config(2**32, RavoViConfig()), OverflowError, "effect_id"),
    (lambda p: p.set_vi_config(1, None), TypeError, "config"),
    (lambda p: RavoViConfig(enabled=1), TypeError, "enabled"),
    (lambda p: RavoViConfig(True, "loud"), TypeError, "attenuation_limit_db"),
])
def test_argument_errors_name_the_parameter(call, error, parameter):
    raises_with_note(error, parameter, lambda: call(encoder_pipeline()))


def test_playback_rates_the_resampler_cannot_convert_are_refused():
    pipeline = encoder_pipeline()
    for rate in UNSUPPORTED_RATES:
        raises_with_note(ValueError, "playback_sample_rate",
                         lambda: pipeline.insert_apm(0, rate, False, RavoApmConfig()), match=rate_refused(rate))
    assert pipeline.effect_count == 0
    for rate in EXTREME_RATES:
        apm = pipeline.insert_apm(0, rate, False, RavoApmConfig(echo_canceller=True))
        pipeline.update_apm_playback(apm, [0.1] * 2000, 0)


def test_handles_share_the_chain_and_outlive_its_owner():
    decoder = RavoDecoder(RavoAudioDecoderConfig())
    first, second = decoder.pipeline, decoder.pipeline
    effect = first.insert_vad(0, RavoVadConfig())
    assert second.get_effect_type(effect) is RavoEffectType.Vad
    assert decoder.dump()["pipeline"][0]["type"] == "vad"
    del decoder
    gc.collect()
    second.remove_effect(effect)
    assert (first.effect_count, first.dump()) == (0, "[]")


def test_dump_is_compact_json_with_sorted_keys():
    pipeline = encoder_pipeline()
    pipeline.insert_vad(0, RavoVadConfig(volume_gate=RavoVadSensitivity(-40.0, -50.0)))
    pipeline.insert_apm(1, 16000, False, RavoApmConfig(high_pass_filter=True))
    text = pipeline.dump()
    parsed = json.loads(text)
    assert text == json.dumps(parsed, separators=(",", ":"), sort_keys=True)
    assert parsed[0] == {
        "buffer_size": 0, "type": "vad",
        "voice_activity": {"attack_threshold": 0.8999999761581421, "release_threshold": 0.800000011920929},
        "volume_gate": {"attack_threshold": -40.0, "release_threshold": -50.0},
    }
    assert (parsed[1]["type"], parsed[1]["sample_rate"], parsed[1]["stereo"]) == ("apm", 16000, False)


def apm_word(config):
    """The packed word as an inserted effect reports it."""
    pipeline = encoder_pipeline()
    pipeline.insert_apm(0, 48000, True, config)
    return json.loads(pipeline.dump())[0]["config"]


def word(**changes):
    fields = {
        "capture_level_adjustment_enabled": False, "high_pass_filter_enabled": False,
        "transient_suppression_enabled": False, "echo_canceller_enabled": False, "pre_amplifier_enabled": False,
        "gain_controller_version": None, "voice_activity_detection_mode": None, "noise_suppression_level": None,
    }
    fields.update(changes)
    return fields


@pytest.mark.parametrize("config, expected", [
    (lambda: RavoApmConfig(), word()),
    (lambda: RavoApmConfig(echo_canceller=True, noise_suppression_level=RavoNoiseSuppressionLevel.High,
                           gain_controller_version=RavoGainControllerVersion.V2),
     word(echo_canceller_enabled=True, noise_suppression_level="High", gain_controller_version="V2")),
    (lambda: RavoApmConfig.with_noise_suppression(RavoNoiseSuppressionLevel.High), word(noise_suppression_level="High")),
    (lambda: RavoApmConfig.with_noise_suppression(NS_NONE), word()),
    (lambda: RavoApmConfig(gain_controller_version=RavoGainControllerVersion.V1), word(gain_controller_version="V1")),
    (lambda: RavoApmConfig(True, True, True, RavoNoiseSuppressionLevel.Low),
     word(echo_canceller_enabled=True, high_pass_filter_enabled=True, transient_suppression_enabled=True,
          noise_suppression_level="Low")),
    (lambda: RavoApmConfig(noise_suppression_level=RavoNoiseSuppressionLevel.Moderate),
     word(noise_suppression_level="Moderate")),
    (lambda: RavoApmConfig(noise_suppression_level=RavoNoiseSuppressionLevel.VeryHigh),
     word(noise_suppression_level="VeryHigh")),
])
def test_apm_config_packs_into_the_word(config, expected):
    assert apm_word(config()) == expected


def test_configs_reach_an_effect_only_when_passed():
    pipeline = encoder_pipeline()
    apm_config = RavoApmConfig()
    vad_config = RavoVadConfig()
    apm = pipeline.insert_apm(0, 48000, False, apm_config)
    vad = pipeline.insert_vad(1, vad_config)
    apm_config.echo_canceller = True
    vad_config.voice_activity = None
    before = pipeline.dump()
    assert json.loads(before)[0]["config"]["echo_canceller_enabled"] is False
    pipeline.set_apm_config(apm, apm_config)
    pipeline.set_vad_config(vad, vad_config)
    after = json.loads(pipeline.dump())
    assert after[0]["config"]["echo_canceller_enabled"] is True
    assert after[1]["voice_activity"] is None


def test_playback_feeds_any_amount():
    pipeline = encoder_pipeline()
    apm = pipeline.insert_apm(0, 48000, True, RavoApmConfig(echo_canceller=True))
    assert pipeline.update_apm_playback(apm, [0.1] * 1000, 40) is None
    assert pipeline.update_apm_playback(apm, (0.1,) * 920, 2**64 - 1) is None


def test_voice_isolation_effect_in_the_chain():
    pipeline = encoder_pipeline()
    raises_ravo_error("index 5 out of bounds for index (max: 0)", lambda: pipeline.insert_vi(5, RavoViConfig()))
    config = RavoViConfig()
    vi = pipeline.insert_vi(0, config)
    vad = pipeline.insert_vad(0, RavoVadConfig())
    assert pipeline.get_effect_type(vi) is RavoEffectType.Vi and pipeline.get_effect_index(vi) == 1
    defaults = {"attenuation_limit_db": 100.0, "enabled": True, "failed": False, "type": "vi"}
    assert json.loads(pipeline.dump())[1] == defaults

    config.enabled, config.attenuation_limit_db = False, -12.5
    assert json.loads(pipeline.dump())[1] == defaults  # converted at the insert
    pipeline.set_vi_config(vi, config)
    changed = {"attenuation_limit_db": -12.5, "enabled": False, "failed": False, "type": "vi"}
    assert json.loads(pipeline.dump())[1] == changed

    before = pipeline.dump()
    missing = 12345 if 12345 not in (vi, vad) else 12346
    for text, call in [
        ("effect is not of type Vi", lambda: pipeline.set_vi_config(vad, RavoViConfig())),
        ("effect is not of type Vad", lambda: pipeline.set_vad_config(vi, RavoVadConfig())),
        ("effect is not of type Apm", lambda: pipeline.set_apm_config(vi, RavoApmConfig())),
        ("effect is not of type Apm", lambda: pipeline.update_apm_playback(vi, [], 0)),
        (f"effect with id {missing} not found", lambda: pipeline.set_vi_config(missing, RavoViConfig())),
    ]:
        raises_ravo_error(text, call)
    assert pipeline.dump() == before

    pipeline.set_vi_config(vi, RavoViConfig(attenuation_limit_db=math.inf))
    assert json.loads(pipeline.dump())[1]["attenuation_limit_db"] is None  # no JSON number
    pipeline.remove_effect(vi)
    assert (pipeline.effect_count, json.loads(pipeline.dump())[0]["type"]) == (1, "vad")


# In a fresh interpreter, so that the insert loads the model (about 100 ms).
# The watcher can run only while the main thread has let go of the
# interpreter lock: it finds the chain still empty, and the config free.
LOAD_WHILE_ANOTHER_THREAD_RUNS = """
import threading
from ravo_voice import RavoAudioEncoderConfig, RavoEncoder, RavoViConfig
pipeline = RavoEncoder(RavoAudioEncoderConfig()).pipeline
config = RavoViConfig()
entered, seen = threading.Event(), []
def watch():
    entered.wait()
    seen.append(pipeline.effect_count)
    config.attenuation_limit_db = 50.0
watcher = threading.Thread(target=watch)
watcher.start()
entered.set()
pipeline.insert_vi(0, config)
watcher.join()
print(seen, pipeline.effect_count)
"""


def test_loading_the_voice_isolation_model_lets_other_threads_run():
    run = subprocess.run([sys.executable, "-c", LOAD_WHILE_ANOTHER_THREAD_RUNS], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["[0]", "1"]


def test_voice_isolation_inserted_on_two_threads_at_once():
    encoders = [RavoEncoder(RavoAudioEncoderConfig()) for _ in range(2)]
    pipelines = [encoder.pipeline for encoder in encoders]  # handles, unlike encoders, go to any thread
    start = threading.Barrier(2)
    ids = [None, None]

    def insert(i):
        start.wait()
        ids[i] = pipelines[i].insert_vi(0, RavoViConfig())

    threads = [threading.Thread(target=insert, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    for encoder, vi in zip(encoders, ids):
        assert encoder.pipeline.get_effect_type(vi) is RavoEffectType.Vi
        encoder.push(tone())
        assert encoder.pop() is not None
        assert json.loads(encoder.pipeline.dump())[0]["failed"] is False


def test_vad_sensitivity_and_config_read_backs():
    default = RavoVadSensitivity()
    assert (default.attack_threshold, default.release_threshold) == (0.8999999761581421, 0.800000011920929)
    custom = RavoVadSensitivity(release_threshold=-50, attack_threshold=-40.0)
    assert (custom.attack_threshold, custom.release_threshold) == (-40.0, -50.0)
    for config in (RavoVadConfig(), RavoVadConfig(voice_activity=None)):
        va = config.voice_activity
        assert (va.attack_threshold, va.release_threshold) == (0.8999999761581421, 0.800000011920929)
        assert config.volume_gate is None
    assert RavoVadConfig.disabled().voice_activity is None and RavoVadConfig.disabled().volume_gate is None

    config = RavoVadConfig()
    config.voice_activity.attack_threshold = 0.5  # a copy
    assert config.voice_activity.attack_threshold == 0.8999999761581421
    va = config.voice_activity
    va.attack_threshold = 0.5
    config.voice_activity = va
    assert config.voice_activity.attack_threshold == 0.5
    config.volume_gate = RavoVadSensitivity(-40.0, -50.0)
    assert (config.volume_gate.attack_threshold, config.volume_gate.release_threshold) == (-40.0, -50.0)
    config.volume_gate = None
    assert config.volume_gate is None
    with pytest.raises(TypeError):
        config.volume_gate = 1.0
    with pytest.raises(TypeError):
        RavoVadSensitivity("high")


def test_apm_config_read_backs():
    config = RavoApmConfig()
    assert (config.echo_canceller, config.high_pass_filter, config.transient_suppressor) == (False, False, False)
    assert config.noise_suppression_level is NS_NONE and int(NS_NONE) == 0
    assert config.gain_controller_version is GC_NONE
    config.noise_suppression_level = RavoNoiseSuppressionLevel.High
    config.gain_controller_version = RavoGainControllerVersion.V2
    config.transient_suppressor = True
    assert config.noise_suppression_level is RavoNoiseSuppressionLevel.High
    assert config.gain_controller_version is RavoGainControllerVersion.V2
    assert RavoNoiseSuppressionLevel.High == 3 and config.transient_suppressor is True
    for bad in (1, None):
        with pytest.raises(TypeError):
            config.gain_controller_version = bad
    with pytest.raises(TypeError) as info:
        RavoApmConfig(noise_suppression_level=RavoGainControllerVersion.V1)
    assert info.value.__notes__ == ["while processing 'noise_suppression_level'"]


def test_vi_config_read_backs():
    config = RavoViConfig()
    assert (config.enabled, config.attenuation_limit_db) == (True, 100.0)
    config = RavoViConfig(attenuation_limit_db=0.1, enabled=False)
    assert (config.enabled, config.attenuation_limit_db) == (False, 0.10000000149011612)  # as f32
    config.enabled, config.attenuation_limit_db = True, -30
    assert (config.enabled, config.attenuation_limit_db) == (True, -30.0)
    for name, bad in (("enabled", 1), ("enabled", None), ("attenuation_limit_db", None)):
        with pytest.raises(TypeError):
            setattr(config, name, bad)


@pytest.mark.parametrize("cls, members", [
    (RavoEffectType, {"Vad": 0, "Apm": 1, "Vi": 2, "Custom": 3}),
    (RavoNoiseSuppressionLevel, {"None": 0, "Low": 1, "Moderate": 2, "High": 3, "VeryHigh": 4}),
    (RavoGainControllerVersion, {"None": 0, "V1": 1, "V2": 2}),
])
def test_enumeration_members(cls, members):
    assert {name: int(value) for name, value in vars(cls).items() if isinstance(value, cls)} == members
