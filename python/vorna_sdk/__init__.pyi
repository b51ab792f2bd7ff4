"""Python module definition"""

import asyncio
from collections.abc import Callable, Sequence
from typing import Any, ClassVar, Final, TypedDict, final, type_check_only

from typing_extensions import Buffer, Self

__all__ = [
    "__version__", "VORNA_SERVICE_UUID", "ConnectionState", "MsgType", "ImuSr", "EegFt", "WearDetectionMode",
    "AncMode", "AncLevel", "VolumeKeyAction", "KeyAction", "KeyConfig", "BLEDeviceInfo", "ScanResult",
    "EEGData", "IMUData", "IMUSample", "PPGData", "VornaDevice", "initialize_central_adapter",
    "start_scan_with_uuids", "stop_scan", "is_scanning", "connect_ble", "disconnect_ble", "ble_write_value",
    "set_adapter_state_callback", "set_device_discovered_callback", "set_connection_state_callback",
    "set_battery_level_callback", "set_eeg_data_callback", "set_imu_data_callback", "set_ppg_data_callback",
    "set_device_event_callback", "get_device_short_name", "set_device_name", "get_device_name",
    "setup_device", "sync_time", "get_device_info", "set_eeg_config", "set_imu_config", "set_ppg_config",
    "get_runtime_info", "get_sensor_config", "get_software_version", "get_product_id", "get_color_id",
    "get_headset_status", "set_eq_setting", "set_key_setting", "set_prompt_language", "get_connected_devices",
    "factory_reset", "set_spatial_audio", "set_wear_detection", "set_volume_up_long_press",
    "set_volume_down_long_press", "set_anc_setting", "set_dual_connect", "set_game_mode", "set_hires_audio",
    "find_headset", "get_last_event", "get_event_history", "set_debug_enabled", "get_eeg_loss_stats",
    "reset_eeg_loss_stats", "set_write_callback", "build_mock_device_info_response",
    "build_mock_generic_response", "generate_mock_response", "setup_mock_transport",
    "setup_mock_dfu_transport", "start_mock_headset", "stop_mock_headset", "mock_headset_counts",
    "get_mock_dfu_state", "create_mock_eeg_data",
    "create_mock_eeg_data_with_waveform", "create_mock_imu_data", "create_mock_device_event",
    "create_mock_ppg_data", "create_mock_ppg_data_with_vitals", "algo_initialize", "algo_shutdown",
    "set_attention_callback", "set_meditation_callback", "set_emotion_callback", "set_stress_callback",
    "eeg_engine_feed_data", "band_powers", "DfuConfig", "DfuState", "DfuStats", "DfuProgress", "DfuManager",
]

__version__: Final[str]
VORNA_SERVICE_UUID: Final[str]

# Byte arguments: bytes, bytearray or a sequence of ints in 0..255.
_Bytes = bytes | bytearray | Sequence[int]

# ---- enumerations ---------------------------------------------------------------
# Members are singletons reached as class attributes; EegFt(1) finds a member
# by value. They compare equal to their member and to its integer value, and
# are not hashable. Members named None are reached with getattr(cls, "None").

@type_check_only
class _SdkEnum:
    def __new__(cls, value: int) -> Self: ...
    @property
    def int_value(self) -> int:
        """The member's value as an integer"""
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ConnectionState(_SdkEnum):
    Connecting: ClassVar[ConnectionState]
    Connected: ClassVar[ConnectionState]
    Disconnecting: ClassVar[ConnectionState]
    Disconnected: ClassVar[ConnectionState]

@final
class MsgType(_SdkEnum):
    Vorna: ClassVar[MsgType]
    Quorel: ClassVar[MsgType]

@final
class ImuSr(_SdkEnum):
    ImuSampleRate25hz: ClassVar[ImuSr]
    ImuSampleRate50hz: ClassVar[ImuSr]
    ImuSampleRate100hz: ClassVar[ImuSr]
    ImuSampleRate200hz: ClassVar[ImuSr]
    ImuSampleRate400hz: ClassVar[ImuSr]
    ImuSampleRate800hz: ClassVar[ImuSr]

@final
class EegFt(_SdkEnum):
    EegFilter50hz: ClassVar[EegFt]
    EegFilter60hz: ClassVar[EegFt]
    EegFilterBandpass: ClassVar[EegFt]

@final
class WearDetectionMode(_SdkEnum):
    Off: ClassVar[WearDetectionMode]
    PauseResume: ClassVar[WearDetectionMode]
    PauseOnly: ClassVar[WearDetectionMode]

@final
class AncMode(_SdkEnum):
    Off: ClassVar[AncMode]
    On: ClassVar[AncMode]
    Transparency: ClassVar[AncMode]

@final
class AncLevel(_SdkEnum):
    Deep: ClassVar[AncLevel]
    Medium: ClassVar[AncLevel]
    Light: ClassVar[AncLevel]

@final
class VolumeKeyAction(_SdkEnum):
    NextTrack: ClassVar[VolumeKeyAction]
    PrevTrack: ClassVar[VolumeKeyAction]

@final
class KeyAction(_SdkEnum):
    PlayPause: ClassVar[KeyAction]
    NextTrack: ClassVar[KeyAction]
    PrevTrack: ClassVar[KeyAction]
    VolumeUp: ClassVar[KeyAction]
    VolumeDown: ClassVar[KeyAction]
    VoiceAssistant: ClassVar[KeyAction]
    AncToggle: ClassVar[KeyAction]

# ---- records ----------------------------------------------------------------------

@final
class KeyConfig:
    """按键配置结构体"""
    def __new__(cls, single_tap: int = 0, double_tap: int = 0, triple_tap: int = 0, long_press: int = 0) -> Self: ...
    single_tap: int
    double_tap: int
    triple_tap: int
    long_press: int

@final
class BLEDeviceInfo:
    @property
    def manufacturer(self) -> str: ...
    @property
    def model(self) -> str: ...
    @property
    def serial(self) -> str: ...
    @property
    def hardware(self) -> str: ...
    @property
    def firmware(self) -> str: ...

@final
class ScanResult:
    @property
    def id(self) -> str:
        """Device id of the peripheral"""
    @property
    def name(self) -> str:
        """Advertised local name, or "N/A\""""
    @property
    def rssi(self) -> int:
        """Signal strength (0 when unknown)"""
    @property
    def service_uuids(self) -> list[str]:
        """Service UUIDs advertised by the device (used for automatic device type detection)"""

@type_check_only
@final
class SampleArray:
    """A read-only array of a record's samples (not importable): numpy.asarray(a) and memoryview(a) read it
    without a copy; len(a), a[i] and a.tolist() work without numpy."""
    @property
    def shape(self) -> tuple[int, ...]:
        """Tuple of the array's dimensions: (samples,) or (samples, columns)."""
    @property
    def format(self) -> str:
        """Item type as the struct module writes it: 'f' float32, 'd' float64."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> float | list[float]: ...
    def tolist(self) -> list[float] | list[list[float]]:
        """A new list of the items as floats; a two-dimensional array gives a list of rows."""

@type_check_only
@final
class ChannelStatus:
    """One electrode's status in EEGData.channel_status (not importable)."""
    @property
    def leadoff(self) -> bool:
        """电极是否脱落"""
    @property
    def impedance(self) -> float:
        """电极阻抗（欧姆）"""

@final
class EEGData:
    @property
    def seq_num(self) -> int:
        """数据包序号"""
    @property
    def timestamp_ms(self) -> int:
        """设备启动以来的时间戳（毫秒）"""
    @property
    def sample_rate_hz(self) -> int:
        """采样率（Hz）"""
    @property
    def channel_status(self) -> list[ChannelStatus]:
        """各通道状态（通道 0 在前）"""
    @property
    def filter(self) -> int:
        """滤波器位掩码"""
    @property
    def eeg_voltages(self) -> list[float]:
        """EEG 电压（微伏），按采样点交错排列"""
    @property
    def host_time(self) -> float:
        """Host time when the packet's last byte arrived, in seconds on the clock of time.time()."""
    @property
    def channel_count(self) -> int:
        """Number of channels, the columns of numpy.asarray(eeg)."""
    @property
    def channel_labels(self) -> tuple[str, ...]:
        """Column names, one per column of numpy.asarray(record)."""
    @property
    def units(self) -> tuple[str, ...]:
        """Units, one per column of numpy.asarray(record)."""
    def sample_times(self) -> SampleArray:
        """Host time of each sample (seconds, time.time() clock), one per row of numpy.asarray(record)."""

@final
class IMUSample:
    @property
    def x(self) -> float:
        """X 轴"""
    @property
    def y(self) -> float:
        """Y 轴"""
    @property
    def z(self) -> float:
        """Z 轴"""

@final
class IMUData:
    @property
    def seq_num(self) -> int:
        """数据包序号"""
    @property
    def sample_rate(self) -> int:
        """采样率（Hz）"""
    @property
    def acc_data(self) -> bytes:
        """加速度计原始字节"""
    @property
    def gyro_data(self) -> bytes:
        """陀螺仪原始字节"""
    @property
    def acc_scale(self) -> float:
        """加速度计比例（mg/计数）"""
    @property
    def gyro_scale(self) -> float:
        """陀螺仪比例（dps/计数）"""
    @property
    def acc_samples(self) -> list[IMUSample]:
        """加速度计样本（按比例换算）"""
    @property
    def gyro_samples(self) -> list[IMUSample]:
        """陀螺仪样本（按比例换算）"""
    @property
    def accelerometer(self) -> SampleArray:
        """The accelerometer samples in milli-g, samples x 3 (x, y, z)."""
    @property
    def gyroscope(self) -> SampleArray:
        """The gyroscope samples in degrees per second, samples x 3 (x, y, z)."""
    @property
    def host_time(self) -> float:
        """Host time when the packet's last byte arrived, in seconds on the clock of time.time()."""
    @property
    def channel_count(self) -> int:
        """Number of columns of numpy.asarray(imu): 6."""
    @property
    def channel_labels(self) -> tuple[str, ...]:
        """Column names, one per column of numpy.asarray(record)."""
    @property
    def units(self) -> tuple[str, ...]:
        """Units, one per column of numpy.asarray(record)."""
    def sample_times(self) -> SampleArray:
        """Host time of each sample (seconds, time.time() clock), one per row of numpy.asarray(record)."""

@final
class PPGData:
    @property
    def seq_num(self) -> int:
        """Data sequence number"""
    @property
    def timestamp_ms(self) -> int:
        """Timestamp in milliseconds since device boot"""
    @property
    def heart_rate(self) -> int:
        """Heart rate in BPM (beats per minute)"""
    @property
    def hr_confidence(self) -> int:
        """Heart rate confidence (0-100%)"""
    @property
    def hrv(self) -> int:
        """Heart rate variability in milliseconds (RMSSD)"""
    @property
    def hrv_confidence(self) -> int:
        """HRV confidence (0-100%)"""
    @property
    def spo2(self) -> int:
        """Blood oxygen saturation (SpO2) percentage"""
    @property
    def spo2_confidence(self) -> int:
        """SpO2 confidence (0-100%)"""
    @property
    def skin_contact(self) -> bool:
        """Skin contact status"""
    @property
    def raw_data(self) -> list[int]:
        """Raw PPG data from optical sensors"""
    @property
    def mode(self) -> int:
        """PPG mode flags (bitmask)"""
    @property
    def report_rate(self) -> int:
        """Report rate"""
    def has_valid_hr(self) -> bool:
        """Check if heart rate data is valid"""
    def has_valid_spo2(self) -> bool:
        """Check if SpO2 data is valid"""
    def has_valid_hrv(self) -> bool:
        """Check if HRV data is valid"""
    def get_raw_channels(self) -> tuple[list[int], list[int], list[int], list[int]]:
        """Get raw data as 4-channel arrays (Green1, Green2, IR, Red)"""
    @property
    def host_time(self) -> float:
        """Host time when the packet's last byte arrived, in seconds on the clock of time.time()."""
    @property
    def channel_count(self) -> int:
        """Number of columns of numpy.asarray(ppg): 4."""
    @property
    def channel_labels(self) -> tuple[str, ...]:
        """Column names, one per column of numpy.asarray(record)."""
    @property
    def units(self) -> tuple[str, ...]:
        """Units, one per column of numpy.asarray(record)."""
    def sample_times(self) -> SampleArray:
        """Host time of each sample (seconds, time.time() clock), one per row of numpy.asarray(record)."""

@final
class VornaDevice:
    """VornaDevice class for Python

    This class provides a minimal interface for device data injection,
    primarily used for testing. Most device operations are available as
    module-level functions (e.g., `vorna_sdk.sync_time()`).
    """
    def __new__(cls) -> Self: ...
    @staticmethod
    def receive_data(id: str, data: _Bytes) -> None:
        """Receive and parse device data"""

# ---- firmware update --------------------------------------------------------------

@final
class DfuConfig:
    """Python wrapper for DfuConfig"""
    def __new__(
        cls, segment_size: int = 512, segment_delay_ms: int = 50, response_timeout_ms: int = 5000, max_retries: int = 3
    ) -> Self: ...
    @property
    def segment_size(self) -> int:
        """Get segment size"""
    @property
    def segment_delay_ms(self) -> int:
        """Get segment delay in milliseconds"""
    @property
    def response_timeout_ms(self) -> int:
        """Get response timeout in milliseconds"""
    @property
    def max_retries(self) -> int:
        """Get max retries"""

@final
class DfuState:
    """Python wrapper for DfuState"""
    @property
    def is_loading_file(self) -> bool: ...
    @property
    def is_calculating_checksums(self) -> bool: ...
    @property
    def is_starting(self) -> bool: ...
    @property
    def is_uploading(self) -> bool: ...
    @property
    def is_verifying(self) -> bool: ...
    @property
    def is_rebooting(self) -> bool: ...
    @property
    def is_completed(self) -> bool: ...
    @property
    def is_failed(self) -> bool: ...
    @property
    def is_aborted(self) -> bool: ...

@final
class DfuStats:
    """Python wrapper for DfuStats"""
    @property
    def file_size(self) -> int: ...
    @property
    def uploaded_bytes(self) -> int: ...
    @property
    def chunks_sent(self) -> int: ...
    @property
    def total_chunks(self) -> int: ...
    @property
    def md5_hash(self) -> str:
        """Get MD5 hash (32 lowercase hex digits; empty before the digests)"""
    @property
    def sha256_hash(self) -> str:
        """Get SHA256 hash (64 lowercase hex digits; empty before the digests)"""
    def percentage(self) -> float:
        """Get upload percentage"""
    def elapsed_secs(self) -> float:
        """Get elapsed time in seconds"""
    def speed_bps(self) -> float:
        """Get upload speed (bytes per second)"""
    def eta_secs(self) -> float:
        """Get estimated time remaining (seconds)"""

@final
class DfuProgress:
    """Python wrapper for DfuProgress"""
    @property
    def state(self) -> DfuState: ...
    @property
    def stats(self) -> DfuStats: ...
    @property
    def message(self) -> str: ...

@final
class DfuManager:
    """Python wrapper for DfuManager"""
    def __new__(cls, device_id: str, config: DfuConfig) -> Self: ...
    def start_dfu(
        self, firmware_path: str, progress_callback: Callable[[DfuProgress], object] | None
    ) -> asyncio.Future[None]:
        """Start DFU process; the future raises RuntimeError("DFU failed: ...") on failure."""
    def abort_dfu(self) -> None:
        """Abort ongoing DFU process"""

# ---- command results (dicts; the names exist for type checking only) -------------------

@type_check_only
class _DeviceInfo(TypedDict):
    serial_number: str

@type_check_only
class _RuntimeInfo(TypedDict):
    boot_time: int
    uptime_ms: int

@type_check_only
class _EegConfig(TypedDict):
    eeg_subscription: bool
    filter: int

@type_check_only
class _ImuConfig(TypedDict):
    acc_subscription: bool
    gyro_subscription: bool
    sample_rate: int

@type_check_only
class _PpgConfig(TypedDict):
    ppg_mode: int
    ppg_rate: int

@type_check_only
class _SensorConfig(TypedDict, total=False):
    eeg_config: _EegConfig
    imu_config: _ImuConfig
    ppg_config: _PpgConfig

@type_check_only
class _SoftwareVersion(TypedDict):
    version: bytes

@type_check_only
class _HeadsetStatus(TypedDict):
    battery: int
    anc_mode: int
    anc_level: int
    eq_mode: int
    game_mode: bool
    hires_audio: bool
    prompt_language: int

@type_check_only
class _ConnectedDevice(TypedDict):
    total_count: int
    index: int
    device_name: str
    mac_address: bytes

@type_check_only
class _DeviceEvent(TypedDict):
    timestamp: int
    type: int

@type_check_only
class _EegLossStats(TypedDict):
    total_received: int
    total_lost: int
    loss_rate: float

@type_check_only
class _MockDfuState(TypedDict):
    firmware_size: int
    received_size: int
    state: str

# ---- BLE --------------------------------------------------------------------------
# Functions that return a Future start their work at once; they need a running
# event loop. Failures of the adapter and of scanning raise RuntimeError.

def initialize_central_adapter() -> asyncio.Future[None]: ...
def start_scan_with_uuids(service_uuids: Sequence[str]) -> asyncio.Future[None]: ...
def stop_scan() -> asyncio.Future[None]: ...
def is_scanning() -> bool: ...
def connect_ble(device_id: str, *, reconnect: bool = False) -> asyncio.Future[None]: ...
def disconnect_ble(device_id: str) -> asyncio.Future[None]: ...
def ble_write_value(device_id: str, data: _Bytes, with_response: bool) -> asyncio.Future[None]: ...
def setup_device(device_id: str) -> asyncio.Future[None]:
    """Full device setup workflow"""

# ---- callbacks (each replaces the previous one; errors they raise are logged) --------

def set_adapter_state_callback(callback: Callable[[str], object]) -> None: ...
def set_device_discovered_callback(callback: Callable[[ScanResult], object]) -> None: ...
def set_connection_state_callback(callback: Callable[[str, ConnectionState], object]) -> None: ...
def set_battery_level_callback(callback: Callable[[str, int], object]) -> None: ...
def set_eeg_data_callback(callback: Callable[[str, EEGData], object]) -> None: ...
def set_imu_data_callback(callback: Callable[[str, IMUData], object]) -> None:
    """Set IMU data callback"""
def set_ppg_data_callback(callback: Callable[[str, PPGData], object]) -> None:
    """Set PPG data callback"""
def set_device_event_callback(callback: Callable[[str, int, int], object]) -> None:
    """Set device event callback: callback(device_id, timestamp, event_type)"""
def set_write_callback(callback: Callable[[str, bytes], object]) -> None:
    """Set write callback (for testing and custom transport)"""

# ---- device names and loss statistics ------------------------------------------------

def get_device_short_name(device_id: str) -> str:
    """Get device short name (e.g., "3A5F8" from "KV7R-3A5F8")"""
def set_device_name(device_id: str, name: str) -> None:
    """Set device name"""
def get_device_name(device_id: str) -> str | None:
    """Get device name"""
def get_eeg_loss_stats(device_id: str) -> _EegLossStats:
    """Get EEG loss statistics"""
def reset_eeg_loss_stats(device_id: str) -> None:
    """Reset EEG loss statistics"""

# ---- commands: a result of None (or False) means the headset did not answer ------------

def sync_time(device_id: str) -> asyncio.Future[bool]:
    """Synchronize time with device"""
def get_device_info(device_id: str) -> asyncio.Future[_DeviceInfo | None]:
    """Get device information"""
def set_eeg_config(device_id: str, enabled: bool, eeg_filter: int | None) -> asyncio.Future[bool]:
    """Set EEG configuration"""
def set_imu_config(
    device_id: str, acc_enabled: bool, gyro_enabled: bool, sample_rate: int | None
) -> asyncio.Future[bool]:
    """Set IMU configuration"""
def set_ppg_config(device_id: str, mode: int, report_rate: int | None) -> asyncio.Future[bool]:
    """Set PPG configuration"""
def get_runtime_info(device_id: str) -> asyncio.Future[_RuntimeInfo | None]:
    """Get runtime information"""
def get_sensor_config(device_id: str) -> asyncio.Future[_SensorConfig | None]:
    """Get sensor configuration"""
def get_software_version(device_id: str) -> asyncio.Future[_SoftwareVersion | None]:
    """Get software version"""
def get_product_id(device_id: str) -> asyncio.Future[int | None]:
    """Get product ID"""
def get_color_id(device_id: str) -> asyncio.Future[bytes | None]:
    """Get color ID"""
def get_headset_status(device_id: str) -> asyncio.Future[_HeadsetStatus | None]:
    """Get Headset status"""
def set_eq_setting(device_id: str, mode: int) -> asyncio.Future[bool]:
    """Set EQ mode"""
def set_key_setting(device_id: str, left_ear: KeyConfig | None, right_ear: KeyConfig | None) -> asyncio.Future[bool]:
    """Set key settings (touch controls)"""
def set_prompt_language(device_id: str, language: int) -> asyncio.Future[bool]:
    """Set prompt language"""
def get_connected_devices(device_id: str) -> asyncio.Future[_ConnectedDevice | None]:
    """Get connected devices"""
def factory_reset(device_id: str) -> asyncio.Future[bool]:
    """Factory reset"""
def set_spatial_audio(device_id: str, enabled: bool) -> asyncio.Future[bool]:
    """Set spatial audio"""
def set_wear_detection(device_id: str, mode: int) -> asyncio.Future[bool]:
    """Set wear detection mode"""
def set_volume_up_long_press(device_id: str, action: int) -> asyncio.Future[bool]:
    """Set volume up long press action"""
def set_volume_down_long_press(device_id: str, action: int) -> asyncio.Future[bool]:
    """Set volume down long press action"""
def set_anc_setting(device_id: str, mode: int, level: int | None) -> asyncio.Future[bool]:
    """Set ANC mode"""
def set_dual_connect(device_id: str, enabled: bool) -> asyncio.Future[bool]:
    """Set dual connect"""
def set_game_mode(device_id: str, enabled: bool) -> asyncio.Future[bool]:
    """Set game mode"""
def set_hires_audio(device_id: str, enabled: bool) -> asyncio.Future[bool]:
    """Set hi-res audio"""
def find_headset(device_id: str, left_ring: bool, right_ring: bool) -> asyncio.Future[bool]:
    """Find Headset (ring left/right)"""
def get_last_event(device_id: str) -> asyncio.Future[_DeviceEvent | None]:
    """Get last device event"""
def get_event_history(device_id: str) -> asyncio.Future[list[_DeviceEvent] | None]:
    """Get event history"""
def set_debug_enabled(device_id: str, enabled: bool) -> asyncio.Future[bool]:
    """Set debug mode"""

# ---- the mock headset and frame generators (bytes are whole frames) --------------------

def build_mock_device_info_response(msg_id: int, serial_number: str) -> bytes: ...
def build_mock_generic_response(msg_id: int) -> bytes:
    """Build mock generic response (for testing)"""
def generate_mock_response(command_data: _Bytes) -> bytes | None: ...
def setup_mock_transport(response_delay_ms: int = 10) -> None:
    """Setup mock transport for testing"""
def setup_mock_dfu_transport() -> None:
    """Setup mock DFU transport for testing"""
def start_mock_headset(
    device_id: str | list[str],
    *,
    speed: float = 1.0,
    loss: float = 0.0,
    drift_ppm: float = 0.0,
    seed: int | None = None,
) -> None: ...
def stop_mock_headset(device_id: str | list[str]) -> bool: ...
def mock_headset_counts(device_id: str) -> dict[str, int] | None: ...
def get_mock_dfu_state() -> _MockDfuState:
    """Get mock DFU state for verification"""
def create_mock_eeg_data(seq_num: int, sample_rate_hz: int) -> bytes: ...
def create_mock_eeg_data_with_waveform(seq_num: int, sample_rate_hz: int, waveform_type: str) -> bytes: ...
def create_mock_imu_data(seq_num: int, sample_rate_hz: int) -> bytes: ...
def create_mock_device_event(timestamp: int, event_type: int) -> bytes:
    """Create mock device event packet (for testing)"""
def create_mock_ppg_data(seq_num: int, mode: int) -> bytes: ...
def create_mock_ppg_data_with_vitals(
    seq_num: int, heart_rate: int, spo2: int, hrv: int, skin_contact: bool
) -> bytes: ...

# ---- scores ---------------------------------------------------------------------------

def algo_initialize() -> None:
    """Initialize EEG algo engine (loads TFLite models)."""
def algo_shutdown() -> None:
    """Shut down EEG algo engine, releasing model resources."""
def set_attention_callback(callback: Callable[[str, float], object]) -> None:
    """Called as callback(device_id, attention); attention is a 0-100 score."""
def set_meditation_callback(callback: Callable[[str, float, float], object]) -> None:
    """Called as callback(device_id, awareness, relaxation); each is a 0-100 score."""
def set_emotion_callback(callback: Callable[[str, float], object]) -> None:
    """Called as callback(device_id, emotion); emotion is a 0-100 score."""
def set_stress_callback(callback: Callable[[str, float], object]) -> None:
    """Called as callback(device_id, stress); stress is a 0-100 score."""
def eeg_engine_feed_data(
    device_id: str,
    eeg_voltages: Sequence[float],
    num_channels: int,
    channel_status: Sequence[tuple[bool, float]] | None,
    sample_rate: int,
    seq_num: int,
    timestamp_ms: int,
    filter: int,
) -> None:
    """Feed raw multi-channel EEG data to the algo engine."""
def band_powers(samples: Sequence[float] | Buffer, sample_rate: int) -> dict[str, Any]:
    """Band powers and indices: floats for one window, float64 memoryviews for a 2-D buffer of windows."""
