export function ProgressBar({ fraction }) {
  return (
    <div class="progress">
      <div class="progress-fill" style={{ width: `${fraction * 100}%` }} />
    </div>
  );
}
